/*
 * Matches the arguments of a Python call to parameter positions, and builds the heap types of the
 * module's classes. Both binders check the positional count, fill slots from the left, hand each
 * keyword to bind_keyword and end with check_required. Slots must arrive all null, since a filled
 * one is how a duplicate is noticed. They hold borrowed references, valid only while the caller's
 * arguments live.
 */
#include "binding/frame.h"

namespace quarnel_py {
namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Returns false on both paths, so a binder can raise the TypeError and fail in one statement.
bool too_many(const BindSpec& sig, Py_ssize_t given) {
  if (sig.count == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.function, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", sig.function,
                 sig.count, plural(sig.count), given);
  }
  return false;
}

// Places one keyword argument.
bool bind_keyword(const BindSpec& sig, PyObject* key, PyObject* value, PyObject** slots) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
    return false;
  }
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) != 0) continue;
    // Taken by a positional argument or an earlier keyword: encode("a", text="b") puts "a" in slot
    // 0, then text matches slot 0 again and fails.
    if (slots[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   sig.names[i]);
      return false;
    }
    slots[i] = value;
    return true;
  }
  if (PyErr_Occurred()) return false;
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
  return false;
}

bool check_required(const BindSpec& sig, PyObject** slots) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    // An omitted optional parameter stays null here, which later tells convert_one to use its
    // default.
    if (!slots[i] && sig.required[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   sig.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_vector(const BindSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** slots) {
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in the same array: with nargs = 2, the name at k
      // = 0 belongs to args[2].
      if (!bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_required(sig, slots);
}

bool bind_tuple(const BindSpec& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  // PyTuple_Size gives -1 with an exception set on failure; leaving here keeps that exception and
  // keeps -1 out of the unsigned comparison below.
  if (nargs < 0) return false;
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_required(sig, slots);
}

PyTypeObject* create_class(const ClassSpec& def) {
  // At most six entries and the zero terminator are written. The array may be local because
  // PyType_FromSpec copies the slots, but the method and getset tables are kept by pointer and
  // must outlive the type.
  PyType_Slot slots[8];
  int n = 0;
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)};
  slots[n++] = {Py_tp_doc, const_cast<char*>(def.doc)};
  if (def.tp_new) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(def.tp_new)};
  if (def.tp_repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(def.tp_repr)};
  if (def.methods) slots[n++] = {Py_tp_methods, def.methods};
  if (def.getset) slots[n++] = {Py_tp_getset, def.getset};
  slots[n++] = {0, nullptr};

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  // Without this flag the type would inherit object's tp_new, and calling it would give an
  // instance whose core value was never constructed.
  if (!def.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{def.name, def.basicsize, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace quarnel_py
