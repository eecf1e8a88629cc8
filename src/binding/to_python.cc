#include "binding/to_python.h"

#include <string>
#include <unordered_map>

#include "hsh/string_key.h"

namespace quarnel_py {

PyObject* to_python(SharedText v) {
  // Only ever touched with the interpreter lock held; the strs live as long
  // as the process, like the class objects.
  static auto* cache = new quarnel_hsh::StringMap<PyObject*>();
  auto it = cache->find(v.text);
  if (it == cache->end()) {
    PyObject* s = to_python(v.text);
    if (!s) return nullptr;
    it = cache->emplace(std::string(v.text), s).first;
  }
  Py_INCREF(it->second);
  return it->second;
}

}  // namespace quarnel_py
