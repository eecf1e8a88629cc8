// The Python class Memory.
#pragma once

#include <memory>

#include "binding/wrapper.h"
#include "core/memory.h"

namespace quarnel_py {

// The core Memory stays at one address for its life: the index inside it
// is not movable.
struct PyMemory : Wrapper<std::unique_ptr<quarnel_core::Memory>> {
  static constexpr const char* kName = "Memory";
  // Created on first use; null with an exception set if creation failed.
  static PyTypeObject* type();
};

}  // namespace quarnel_py
