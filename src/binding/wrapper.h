// The layout of every instance of the module's classes: the Python object
// header, exactly one core value, and the borrow counter.
#pragma once

#include <new>
#include <utility>

#include "binding/borrow.h"
#include "binding/python.h"

namespace quarnel_py {

template <typename Core>
struct Wrapper {
  PyObject_HEAD Core value;
  BorrowCounter borrow;

  using core_type = Core;
};

// Maps a core value type to the wrapper that carries it to Python; each
// class file specialises it.
template <typename Core>
struct WrapperOf;

template <typename Core>
concept Wrapped = requires {
  typename WrapperOf<Core>::type;
};

// A new instance of W holding `value`, or null with an exception set.
template <typename W, typename Core>
PyObject* new_instance(PyTypeObject* type, Core&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  W* w = reinterpret_cast<W*>(obj);
  new (&w->value) typename W::core_type(std::forward<Core>(value));
  new (&w->borrow) BorrowCounter();
  return obj;
}

// tp_dealloc of every class.
template <typename W>
void dealloc_instance(PyObject* obj) {
  W* w = reinterpret_cast<W*>(obj);
  using Core = typename W::core_type;
  w->value.~Core();
  w->borrow.~BorrowCounter();
  PyTypeObject* type = Py_TYPE(obj);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

}  // namespace quarnel_py
