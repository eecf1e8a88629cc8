#include "binding/to_python.h"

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

}  // namespace quarnel_py
