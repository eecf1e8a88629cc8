// The Python class HSHCode.
#pragma once

#include "binding/wrapper.h"
#include "hsh/hsh_code.h"

namespace quarnel_py {

struct PyHSHCode : Wrapper<quarnel_hsh::hsh_code::HSHCode> {
  static constexpr const char* kName = "HSHCode";
  // Created on first use; null with an exception set if creation failed.
  static PyTypeObject* type();
};

template <>
struct WrapperOf<quarnel_hsh::hsh_code::HSHCode> {
  using type = PyHSHCode;
};

}  // namespace quarnel_py
