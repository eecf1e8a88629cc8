// The module's functions, in registration order.
#pragma once

#include "binding/python.h"

namespace quarnel_py {

// Null-terminated table of the five scoring functions.
PyMethodDef* module_functions();

}  // namespace quarnel_py
