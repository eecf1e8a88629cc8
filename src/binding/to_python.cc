#include "binding/to_python.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "binding/py_hsh_code.h"
#include "hsh/encoder.h"

namespace quarnel_py {

PyObject* to_python(SharedText v) {
  // Shared texts have static storage, so their address names them; a text
  // met at two addresses just gets two strs.  Only ever touched with the
  // interpreter lock held; the strs live as long as the process.
  struct Key {
    const char* data;
    std::size_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const char*>{}(k.data) ^ k.size;
    }
  };
  static auto* cache = new std::unordered_map<Key, PyObject*, KeyHash>();
  const Key key{v.text.data(), v.text.size()};
  auto it = cache->find(key);
  if (it == cache->end()) {
    PyObject* s = to_python(v.text);
    if (!s) return nullptr;
    it = cache->emplace(key, s).first;
  }
  Py_INCREF(it->second);
  return it->second;
}

PyObject* to_python(RecurringText v) {
  constexpr std::size_t kSlots = 4096;
  constexpr std::size_t kLongest = 24;  // bytes; longer texts are rarely repeated
  struct Slot {
    std::uint8_t size = 0;
    char bytes[kLongest];
    PyObject* str = nullptr;
  };
  if (v.text.size() > kLongest || v.text.empty()) return to_python(v.text);
  // Only ever touched with the interpreter lock held.
  static Slot* slots = new Slot[kSlots];
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : v.text) h = (h ^ c) * 1099511628211ull;
  Slot& slot = slots[(h ^ (h >> 29)) & (kSlots - 1)];
  if (slot.str && slot.size == v.text.size() &&
      std::memcmp(slot.bytes, v.text.data(), v.text.size()) == 0) {
    Py_INCREF(slot.str);
    return slot.str;
  }
  PyObject* s = to_python(v.text);
  if (!s) return nullptr;
  Py_XDECREF(slot.str);
  Py_INCREF(s);
  slot.str = s;
  slot.size = static_cast<std::uint8_t>(v.text.size());
  std::memcpy(slot.bytes, v.text.data(), v.text.size());
  return s;
}

PyObject* to_python(const quarnel_hsh::encoder::TaggedCode& w) {
  constexpr std::size_t kSlotBits = 14;
  constexpr std::size_t kLongest = 24;  // bytes, as for RecurringText
  auto build = [&] {
    return to_python(std::tuple<RecurringText, SharedText, quarnel_hsh::hsh_code::HSHCode>(
        RecurringText{w.word}, SharedText{w.tag}, w.code));
  };
  if (w.word.size() > kLongest || w.word.empty()) return build();
  // The word zero-padded to kLongest bytes, compared and hashed as three
  // words.  The tag has static storage, so its address names it (see
  // SharedText); the code depends on the encoder's configuration, so it is
  // part of the key.
  struct Slot {
    std::uint64_t word[3] = {};
    const char* tag = nullptr;
    PyObject* triple = nullptr;
    std::uint32_t code = 0;
    std::uint8_t size = 0;
    std::uint8_t tag_size = 0;
  };
  std::uint64_t word[3] = {};
  std::memcpy(word, w.word.data(), w.word.size());
  const std::uint32_t code = w.code.raw();
  std::uint64_t h = word[0] * 0x9E3779B97F4A7C15ull ^ word[1] * 0xC2B2AE3D27D4EB4Full ^
                    word[2] * 0x165667B19E3779F9ull ^ (code + w.word.size()) * 0x27D4EB2F165667C5ull;
  h ^= h >> 29;
  // Only ever touched with the interpreter lock held; filled lazily.
  static Slot* slots = new Slot[std::size_t{1} << kSlotBits];
  Slot& slot = slots[(h * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
  if (slot.triple && slot.code == code && slot.size == w.word.size() &&
      slot.tag == w.tag.data() && slot.tag_size == w.tag.size() && slot.word[0] == word[0] &&
      slot.word[1] == word[1] && slot.word[2] == word[2]) {
    Py_INCREF(slot.triple);
    return slot.triple;
  }
  PyObject* triple = build();
  if (!triple || w.tag.size() > 0xFF) return triple;
  Py_XDECREF(slot.triple);
  Py_INCREF(triple);
  slot.triple = triple;
  std::memcpy(slot.word, word, sizeof word);
  slot.tag = w.tag.data();
  slot.code = code;
  slot.size = static_cast<std::uint8_t>(w.word.size());
  slot.tag_size = static_cast<std::uint8_t>(w.tag.size());
  return triple;
}

}  // namespace quarnel_py
