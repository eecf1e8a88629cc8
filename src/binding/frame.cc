#include "binding/frame.h"

namespace quarnel_py {
namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

bool too_many(const BindSpec& spec, Py_ssize_t given) {
  if (spec.count == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", spec.function, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", spec.function,
                 spec.count, plural(spec.count), given);
  }
  return false;
}

// Places one keyword argument.
bool bind_keyword(const BindSpec& spec, PyObject* key, PyObject* value, PyObject** slots) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.function);
    return false;
  }
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, spec.names[i]) != 0) continue;
    if (slots[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", spec.function,
                   spec.names[i]);
      return false;
    }
    slots[i] = value;
    return true;
  }
  if (PyErr_Occurred()) return false;
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.function, key);
  return false;
}

bool check_required(const BindSpec& spec, PyObject** slots) {
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (!slots[i] && spec.required[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", spec.function,
                   spec.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_vector(const BindSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** slots) {
  if (static_cast<std::size_t>(nargs) > spec.count) return too_many(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!bind_keyword(spec, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_required(spec, slots);
}

bool bind_tuple(const BindSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  if (static_cast<std::size_t>(nargs) > spec.count) return too_many(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_required(spec, slots);
}

PyTypeObject* create_class(const ClassSpec& spec) {
  PyType_Slot slots[8];
  int n = 0;
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)};
  slots[n++] = {Py_tp_doc, const_cast<char*>(spec.doc)};
  if (spec.tp_new) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)};
  if (spec.tp_repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(spec.tp_repr)};
  if (spec.methods) slots[n++] = {Py_tp_methods, spec.methods};
  if (spec.getset) slots[n++] = {Py_tp_getset, spec.getset};
  slots[n++] = {0, nullptr};

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!spec.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.name, spec.basicsize, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace quarnel_py
