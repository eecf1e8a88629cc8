/*
 * Turns Python arguments into C++ values, checking type and range on the way; a failed conversion
 * returns false with a Python exception set. Text is not copied: its views point into the UTF-8
 * that Python keeps inside the str, so the path and list converters also hold references to
 * objects those views need. Both build on Text::convert(), as OptionalU32 builds on the unsigned
 * conversion.
 */
#include "binding/convert.h"

#include <cstring>
#include <string>

namespace quarnel_py {
namespace {

std::string type_name(PyObject* obj) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    // The return copies the characters into a std::string before name lets go of the str that owns
    // them.
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) return s;
  }
  PyErr_Clear();
  return "object";
}

bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  std::string name = type_name(obj);
  // NumPy's boolean scalar type is called bool_ or bool depending on the release; the module test
  // above keeps out types of other modules with those names.
  return name == "bool_" || name == "bool";
}

}  // namespace

void raise_expected(const char* what, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "expected %s, got %s", what, type_name(obj).c_str());
}

bool Text::convert(PyObject* obj, value_type& out) {
  if (!PyUnicode_Check(obj)) {
    raise_expected("str", obj);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return false;  // UnicodeEncodeError for lone surrogates
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool PathText::convert(PyObject* obj, value_type& out) {
  if (PyUnicode_Check(obj)) return Text::convert(obj, out.text);
  // PyOS_FSPath() would hand bytes back unchanged, so they are turned away before it is called.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    raise_expected("str or os.PathLike", obj);
    return false;
  }
  PyRef path(PyOS_FSPath(obj));
  if (!path) {
    // Not path-like: the same words as for any other wrong type; what
    // __fspath__ itself raised goes through.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyObject_HasAttrString(obj, "__fspath__")) {
      PyErr_Clear();
      raise_expected("str or os.PathLike", obj);
    }
    return false;
  }
  if (!PyUnicode_Check(path.get())) {
    raise_expected("os.PathLike giving str", path.get());
    return false;
  }
  if (!Text::convert(path.get(), out.text)) return false;
  // The str from __fspath__ may have no other owner; without this reference the view could dangle
  // once path is destroyed.
  out.owner = std::move(path);
  return true;
}

bool convert_unsigned(PyObject* obj, std::uint64_t max, const char* type_name_text,
                      std::uint64_t& out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both the error value and the valid 2^64 - 1, so only a pending exception tells
  // them apart. Negative numbers and those above 64 bits fail here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // For U8 max is 255: 255 passes, while 256 raises OverflowError, "256 is out of range for an
  // unsigned 8-bit integer".
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "%llu is out of range for an %s integer", v, type_name_text);
    return false;
  }
  out = v;
  return true;
}

bool Float::convert(PyObject* obj, value_type& out) {
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool Bool::convert(PyObject* obj, value_type& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_expected("bool", obj);
  return false;
}

bool OptionalU32::convert(PyObject* obj, value_type& out) {
  if (obj == Py_None) {
    out = std::nullopt;
    return true;
  }
  std::uint32_t v = 0;
  if (!U32::convert(obj, v)) return false;
  out = v;
  return true;
}

bool TextList::convert(PyObject* obj, value_type& out) {
  if (!PyList_Check(obj)) {
    raise_expected("list", obj);
    return false;
  }
  out.list = obj;
  const Py_ssize_t n = PyList_Size(obj);
  out.held.reserve(static_cast<std::size_t>(n));
  out.texts.reserve(static_cast<std::size_t>(n));
  // The length is asked again at every element: nothing here runs Python
  // code, but the list is not ours.
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(obj); ++i) {
    PyObject* item = PyList_GetItem(obj, i);
    if (!item) return false;
    // PyList_GetItem() only lends its reference; this one is for held to own, so the view outlives
    // the item's removal from the list.
    Py_INCREF(item);
    out.held.emplace_back(item);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "item %zd: expected str, got %s", i, type_name(item).c_str());
      return false;
    }
    std::string_view text;
    if (!Text::convert(item, text)) return false;
    out.texts.push_back(text);
  }
  return true;
}

}  // namespace quarnel_py
