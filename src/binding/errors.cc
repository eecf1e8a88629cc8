#include "binding/errors.h"

#include "binding/gil.h"
#include "binding/py_ref.h"

namespace quarnel_py {
namespace {

// Texts may carry SQLite's messages, which hold whatever bytes a damaged
// file or a trigger gave them: a cut UTF-8 sequence reads as U+FFFD.
void raise_text(PyObject* type, const std::string& text) {
  PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
}

}  // namespace

void raise(const PythonError&) {}

void raise(const quarnel_hsh::hsh_code::RangeError& e) { raise_text(PyExc_ValueError, e.message); }

void raise(const quarnel_hsh::error::EncodeError& e) {
  if (e.kind() == quarnel_hsh::error::EncodeError::Kind::Interrupted) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  raise_text(PyExc_RuntimeError, e.display());
}

void raise(const quarnel_core::MemoryError& e) {
  using Kind = quarnel_core::MemoryError::Kind;
  // A signal handler that raised during the call has set its exception:
  // that is what the caller hears, whatever error the call ended with.
  if (PyErr_Occurred()) return;
  switch (e.kind()) {
    case Kind::Interrupted:
      // The interrupt check only answers true with an exception set; should
      // it ever not, the call still must not end without one.
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return;
    case Kind::NoMemory:
      PyErr_NoMemory();
      return;
    default:
      raise_text(PyExc_RuntimeError, e.display());
  }
}

bool check_signals() {
  // With the interpreter lock released, the release asks (now and then).
  if (GilReleased* released = GilReleased::current()) return released->signal_raised();
  // Once a handler has raised, the signal is consumed but its exception
  // stays set until the call returns: every later question must say stop
  // too, or the call would go on (writing, say, what it encoded before).
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}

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
