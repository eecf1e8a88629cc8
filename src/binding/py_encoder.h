// The Python classes Encoder and HSHCode32.
#pragma once

#include "binding/wrapper.h"
#include "hsh/encoder.h"
#include "hsh/hsh32.h"

namespace quarnel_py {

// method() checks receivers against type() and quotes kName in the TypeError.
struct PyEncoder : Wrapper<quarnel_hsh::encoder::Encoder> {
  static constexpr const char* kName = "Encoder";
  static PyTypeObject* type();
};

struct PyHSHCode32 : Wrapper<quarnel_hsh::hsh32::HSHCode32> {
  static constexpr const char* kName = "HSHCode32";
  static PyTypeObject* type();
};

// Leads from the core type to its wrapper, for conversions that start from a bare HSHCode32 value.
template <>
struct WrapperOf<quarnel_hsh::hsh32::HSHCode32> {
  using type = PyHSHCode32;
};

}  // namespace quarnel_py
