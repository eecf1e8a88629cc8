// Module initialisation: creates the module, then adds the classes and the
// functions in their fixed order, recording each name in __all__.
#include "binding/frame.h"
#include "binding/gil.h"
#include "binding/py_encoder.h"
#include "binding/py_functions.h"
#include "binding/py_hsh_code.h"
#include "binding/py_memory.h"
#include "binding/py_results.h"
#include "util/interrupt.h"

namespace quarnel_py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quarnel",  // m_name
    "",          // m_doc
    0,           // m_size: no per-module state
    nullptr,     // m_methods: functions are added one by one below
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `obj` (a new reference, may be null) as attribute `name` and appends
// the name to __all__, creating the list on the first addition.
bool add(PyObject* module, const char* name, PyObject* obj) {
  PyRef held(obj);
  if (!held) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, held.get()) == 0;
}

PyObject* new_ref(PyTypeObject* type) {
  Py_XINCREF(type);
  return reinterpret_cast<PyObject*>(type);
}

PyObject* init() {
  static bool initialised = false;
  if (initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "_quarnel can only be initialised once per interpreter process");
    return nullptr;
  }
  PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  initialised = true;
  GilReleased::note_main_thread();
  quarnel::set_interrupt_check(&check_signals);

  PyObject* m = module.get();
  if (!add(m, "Memory", new_ref(PyMemory::type())) ||
      !add(m, "QueryResult", new_ref(PyQueryResult::type())) ||
      !add(m, "HSHCode", new_ref(PyHSHCode::type())) ||
      !add(m, "HSHCode32", new_ref(PyHSHCode32::type())) ||
      !add(m, "Encoder", new_ref(PyEncoder::type())) ||
      !add(m, "MemoryStats", new_ref(PyMemoryStats::type())) ||
      !add(m, "DrawerStats", new_ref(PyDrawerStats::type()))) {
    return nullptr;
  }
  PyRef module_name(PyUnicode_FromString("_quarnel"));
  if (!module_name) return nullptr;
  for (PyMethodDef* def = module_functions(); def->ml_name; ++def) {
    if (!add(m, def->ml_name, PyCFunction_NewEx(def, nullptr, module_name.get()))) return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace quarnel_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarnel() {
  return quarnel_py::init();
}
