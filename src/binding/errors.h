// The one place where core errors become Python exceptions.
#pragma once

#include <variant>

#include "binding/python.h"
#include "core/memory_error.h"
#include "core/precision.h"
#include "hsh/error.h"
#include "hsh/hsh_code.h"

namespace quarnel_py {

// A Python exception is already set; nothing to add.
struct PythonError {};

// Each raises the Python exception that stands for the error.
void raise(const PythonError&);
void raise(const quarnel_hsh::hsh_code::RangeError& e);  // ValueError, the error's text
void raise(const quarnel_hsh::error::EncodeError& e);    // RuntimeError, the display text
// RuntimeError with the display text; MemoryError for NoMemory; for
// Interrupted, the exception the signal handler raised.  An exception
// already pending is left as it is.
void raise(const quarnel_core::MemoryError& e);
void raise(const quarnel_core::UnknownPrecision& e);  // ValueError, kPrecisionMessage

// An error that is one of several kinds raises as the kind it holds.
template <typename... E>
void raise(const std::variant<E...>& e) {
  std::visit([](const auto& kind) { raise(kind); }, e);
}

// The interrupt check the core asks during long calls (util/interrupt.h):
// runs pending signal handlers; true when one raised, its exception set,
// and from then on for the rest of the call.  Asked by the thread that made
// the call (helper threads never ask), with the interpreter lock held or
// inside a GilReleased (gil.h), which takes it back to run them.
bool check_signals();

// Rewrites a pending TypeError as "argument '<name>': <message>", the
// original error becoming the new one's cause.  Other exceptions pass.
void prefix_argument_error(const char* name);

}  // namespace quarnel_py
