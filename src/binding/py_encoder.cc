/*
 * Exposes the encoder and its 32-bit codes as two Python classes. Each signature constant is
 * paired with a plain C++ function in a method table or a constructor, and the frame templates do
 * the argument, access and error handling around it. encode and encode_hsh32 compute with the
 * interpreter lock released and wrap their codes once it is held again.
 */
#include "binding/py_encoder.h"

#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "binding/frame.h"
#include "binding/gil.h"
#include "binding/py_hsh_code.h"
#include "binding/reprs.h"

namespace quarnel_py {
namespace {

using quarnel_hsh::encoder::Encoder;
using quarnel_hsh::encoder::EncoderConfig;
using quarnel_hsh::error::EncodeError;
using quarnel_hsh::hsh32::HSHCode32;
using quarnel_hsh::hsh_code::HSHCode;

// These stand at namespace scope because the frame templates take a Signature by reference as a
// template argument, which needs static storage.
constexpr Signature kNew{"Encoder"};
constexpr Signature kEncode{"encode", arg<Text>("text")};
constexpr Signature kEncodeDetail{"encode_detail", arg<Text>("text")};
constexpr Signature kEncodeHsh32{"encode_hsh32", arg<Text>("text")};
constexpr Signature kEncodeWordHsh32{"encode_word_hsh32", arg<Text>("word"), arg<Text>("pos")};
constexpr Signature kNew32{"HSHCode32", arg<U8>("feat"), arg<U32>("sim"), arg<U8>("abs")};

// Encoder() accepts no arguments, so the configuration is the default one; an EncodeError is
// raised by the constructor template.
quarnel::Result<Encoder, EncodeError> make_encoder() {
  return Encoder::with_config(EncoderConfig{});
}

// The error is a variant because two stages can fail: the encoder with an EncodeError, and the
// list building with a Python exception already set, reported as PythonError.
quarnel::Result<PyRef, std::variant<EncodeError, PythonError>> encode(PyEncoder& self,
                                                                      std::string_view text) {
  // The lambda uses only the core value and the text view, so it can run unlocked; code_list makes
  // Python objects and has to wait until the lock is back.
  auto raws = without_gil([&] { return self.value.encode(text); });
  if (!raws.ok()) return quarnel::err(std::move(raws).error());
  PyRef list(code_list(*raws));
  if (!list) return quarnel::err(PythonError{});
  return list;
}

quarnel::Result<PyRef, std::variant<EncodeError, PythonError>> encode_detail(
    PyEncoder& self, std::string_view text) {
  std::optional<EncodeError> failed;
  PyRef list(tagged_list(self.value, text, failed));
  // Tested before the null list, so an encoder error is the one reported; a null list without it
  // means a Python exception is pending.
  if (failed) return quarnel::err(std::move(*failed));
  if (!list) return quarnel::err(PythonError{});
  return list;
}

quarnel::Result<std::vector<HSHCode32>, EncodeError> encode_hsh32(PyEncoder& self,
                                                                  std::string_view text) {
  auto raws = without_gil([&] { return self.value.encode_hsh32(text); });
  if (!raws.ok()) return quarnel::err(std::move(raws).error());
  std::vector<HSHCode32> codes;
  codes.reserve(raws->size());
  // Gives each integer the type that WrapperOf maps to PyHSHCode32, instead of returning bare
  // numbers.
  for (std::uint32_t raw : *raws) codes.push_back(HSHCode32::from_raw(raw));
  return codes;
}

// The code comes from a static function of word and pos, so the receiver is needed only for the
// method call. There is no error path: the return type is a plain value.
HSHCode32 encode_word_hsh32(PyEncoder&, std::string_view word, std::string_view pos) {
  return HSHCode32::from_raw(Encoder::encode_word_hsh32(word, pos));
}

// Python keeps a pointer to this table and reads it up to the empty entry, so new methods go
// before that entry.
PyMethodDef encoder_methods[] = {
    method_def<kEncode, Access::Shared, &encode>(
        "One code per word of `text`; the first tag met fixes a word's code."),
    method_def<kEncodeDetail, Access::Shared, &encode_detail>(
        "Each word of `text` with its tag and the code of that tag."),
    method_def<kEncodeHsh32, Access::Shared, &encode_hsh32>("One 32-bit code per word of `text`."),
    method_def<kEncodeWordHsh32, Access::Shared, &encode_word_hsh32>(
        "The 32-bit code of `word` with the part-of-speech tag `pos`."),
    {},
};

PyGetSetDef code32_getset[] = {
    getter_def<PyHSHCode32, [](const HSHCode32& c) { return c.feat(); }>("feat"),
    getter_def<PyHSHCode32, [](const HSHCode32& c) { return c.sim(); }>("sim"),
    getter_def<PyHSHCode32, [](const HSHCode32& c) { return c.abs(); }>("abs"),
    getter_def<PyHSHCode32, [](const HSHCode32& c) { return c.raw(); }>("raw"),
    getter_def<PyHSHCode32, [](const HSHCode32& c) { return c.bucket_id(); }>("bucket_id"),
    {},
};

}  // namespace

// The static local creates the class on the first call, and later calls return the same pointer,
// which receiver checks rely on.
PyTypeObject* PyEncoder::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.Encoder",
      .doc = class_doc<kNew>("Turns Chinese text into codes."),
      .basicsize = sizeof(PyEncoder),
      .dealloc = &dealloc_instance<PyEncoder>,
      .tp_new = &constructor<PyEncoder, kNew, &make_encoder>,
      .methods = encoder_methods,
  });
  return type;
}

// HSHCode32::make serves as the constructor operation without an adapter, taking feat, sim and abs
// in the order of kNew32.
PyTypeObject* PyHSHCode32::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.HSHCode32",
      .doc = class_doc<kNew32>(
          "A 32-bit code: 4-bit feature, 20-bit similarity code, 8-bit absolute code."),
      .basicsize = sizeof(PyHSHCode32),
      .dealloc = &dealloc_instance<PyHSHCode32>,
      .tp_new = &constructor<PyHSHCode32, kNew32, &HSHCode32::make>,
      .tp_repr = &repr<PyHSHCode32, [](const HSHCode32& c) { return repr_of(c); }>,
      .getset = code32_getset,
  });
  return type;
}

}  // namespace quarnel_py
