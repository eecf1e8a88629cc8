#include "binding/to_python.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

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

}  // namespace quarnel_py
