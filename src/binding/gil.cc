/*
 * Gives up the interpreter lock for the lifetime of a GilReleased, and takes it back on
 * destruction or briefly through held(). Nested releases on a thread form a chain through outer_,
 * so they must end in reverse order.
 */
#include "binding/gil.h"

#include "binding/py_ref.h"

namespace quarnel_py {
namespace {

thread_local GilReleased* innermost = nullptr;
unsigned long main_thread_ident = 0;

}  // namespace

GilReleased::GilReleased()
    : outer_(innermost),
      main_thread_(PyThread_get_thread_ident() == main_thread_ident),
      next_check_(std::chrono::steady_clock::now() + kSignalInterval) {
  release();
}

GilReleased::~GilReleased() { retake(); }

void GilReleased::release() {
  innermost = this;
  state_ = PyEval_SaveThread();
}

void GilReleased::retake() {
  PyEval_RestoreThread(state_);
  state_ = nullptr;
  innermost = outer_;
}

bool GilReleased::signal_raised() {
  if (raised_) return true;
  if (!main_thread_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return false;
  // A pending exception counts as raised. Once raised_ is set, later calls return true without
  // taking the lock.
  raised_ = held([] { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0; });
  // Read again after the handlers, so a slow one does not make the next check due at once.
  next_check_ = std::chrono::steady_clock::now() + kSignalInterval;
  return raised_;
}

GilReleased* GilReleased::current() { return innermost; }

void GilReleased::note_main_thread() {
  // The thread that runs signal handlers, which need not be the one that
  // imports the module.
  main_thread_ident = PyThread_get_thread_ident();
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (ident) {
    const unsigned long v = PyLong_AsUnsignedLong(ident.get());
    if (!PyErr_Occurred()) main_thread_ident = v;
  }
  // A failed lookup keeps the importing thread as the answer and must not fail the import.
  PyErr_Clear();
}

}  // namespace quarnel_py
