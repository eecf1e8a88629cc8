// The one place the binding includes Python.h, always against the stable ABI.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding is built against the stable ABI; Py_LIMITED_API must be defined"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
