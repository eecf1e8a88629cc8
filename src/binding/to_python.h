// Conversion of core results to new Python objects.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/py_ref.h"
#include "binding/python.h"
#include "binding/wrapper.h"
#include "hsh/error.h"
#include "util/result.h"

namespace quarnel_hsh::encoder {
struct TaggedCode;
class Encoder;
}  // namespace quarnel_hsh::encoder

namespace quarnel_py {

inline PyObject* to_python(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_python(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_python(quarnel::Unit) { Py_RETURN_NONE; }
inline PyObject* to_python(PyRef v) { return v.release(); }

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) PyObject* to_python(T v) { return PyLong_FromUnsignedLongLong(v); }

inline PyObject* to_python(std::string_view v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
inline PyObject* to_python(const std::string& v) { return to_python(std::string_view(v)); }

// A text with static storage from a small fixed set (a part-of-speech tag,
// say): each becomes one shared str, created once per process.
struct SharedText {
  std::string_view text;
};
PyObject* to_python(SharedText v);

// A list of (word, tag, HSHCode): an encode_detail result.  The tuples of
// recently seen (word, tag, code) values are served from a small cache
// instead of being built again: a tuple of immutable objects can be shared
// like a str, and its identity carries no meaning either.
PyObject* to_python(std::vector<quarnel_hsh::encoder::TaggedCode> words);

// The same list for `text` as `encoder` cuts it, built a part of the text at
// a time, so that a huge text's words are never all held in C++ as well.
// Null with an exception set, or with `failed` set when encoding failed.
PyObject* tagged_list(const quarnel_hsh::encoder::Encoder& encoder, std::string_view text,
                      std::optional<quarnel_hsh::error::EncodeError>& failed);

// A list of HSHCode objects for raw codes.  The objects of recently seen
// codes are shared (at most 65,536 kept for the life of the process): codes
// are immutable, so only `is` can tell.
PyObject* code_list(std::span<const std::uint32_t> raws);

template <Wrapped Core>
PyObject* to_python(Core v) {
  using W = typename WrapperOf<Core>::type;
  return new_instance<W>(W::type(), std::move(v));
}

template <typename T>
PyObject* to_python(std::optional<T> v);
template <typename T>
PyObject* to_python(std::vector<T> v);
template <typename... T>
PyObject* to_python(std::tuple<T...> v);

template <typename T>
PyObject* to_python(std::optional<T> v) {
  if (!v) Py_RETURN_NONE;
  return to_python(std::move(*v));
}

template <typename T>
PyObject* to_python(std::vector<T> v) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_python(std::move(v[i]));
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

template <typename... T>
PyObject* to_python(std::tuple<T...> v) {
  PyRef tuple(PyTuple_New(sizeof...(T)));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  auto set = [&](auto& item) {
    PyObject* obj = to_python(std::move(item));
    if (!obj) return false;
    PyTuple_SetItem(tuple.get(), i++, obj);  // steals obj
    return true;
  };
  bool ok = std::apply([&](auto&... items) { return (set(items) && ...); }, v);
  return ok ? tuple.release() : nullptr;
}

}  // namespace quarnel_py
