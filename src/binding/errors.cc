#include "binding/errors.h"

#include "binding/py_ref.h"

namespace quarnel_py {
namespace {

void raise_text(PyObject* type, const std::string& text) {
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(type, message.get());
}

}  // namespace

void raise(const PythonError&) {}

void raise(const quarnel_hsh::hsh_code::RangeError& e) { raise_text(PyExc_ValueError, e.message); }

void raise(const quarnel_hsh::error::EncodeError& e) { raise_text(PyExc_RuntimeError, e.display()); }

void raise(const quarnel_core::MemoryError& e) { raise_text(PyExc_RuntimeError, e.display()); }

void raise(const quarnel_core::UnknownPrecision&) {
  raise_text(PyExc_ValueError, quarnel_core::kPrecisionMessage);
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef type_ref(type), cause(value), tb_ref(tb);
  if (tb) PyException_SetTraceback(cause.get(), tb);
  PyRef text(PyObject_Str(cause.get()));
  if (!text) return;
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef replacement(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return;
  Py_INCREF(cause.get());
  PyException_SetContext(replacement.get(), cause.get());
  PyException_SetCause(replacement.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace quarnel_py
