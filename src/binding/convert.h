// Argument converters.  Each converter states the C++ value it yields and
// how a Python object becomes that value; on failure it raises and returns
// false.  The frame adds the parameter name to a TypeError.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/borrow.h"
#include "binding/py_ref.h"
#include "binding/python.h"

namespace quarnel_py {

// Raises TypeError "expected <what>, got <type name of obj>".
void raise_expected(const char* what, PyObject* obj);

// A str (subclasses included) as UTF-8.  The view points into the object's
// own UTF-8 cache and lives as long as the argument, i.e. the whole call.
struct Text {
  using value_type = std::string_view;
  using default_type = std::string_view;
  static value_type from_default(default_type d) { return d; }
  static bool convert(PyObject* obj, value_type& out);
};

bool convert_unsigned(PyObject* obj, std::uint64_t max, const char* type_name, std::uint64_t& out);

template <typename T>
struct Unsigned {
  using value_type = T;
  using default_type = T;
  static value_type from_default(default_type d) { return d; }
  static bool convert(PyObject* obj, value_type& out) {
    std::uint64_t v = 0;
    if (!convert_unsigned(obj, std::numeric_limits<T>::max(), type_label(), v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  static constexpr const char* type_label() {
    if constexpr (sizeof(T) == 1)
      return "unsigned 8-bit";
    else if constexpr (sizeof(T) == 4)
      return "unsigned 32-bit";
    else
      return "unsigned 64-bit";
  }
};
using U8 = Unsigned<std::uint8_t>;
using U32 = Unsigned<std::uint32_t>;
using U64 = Unsigned<std::uint64_t>;

// Any Python number, taken as a double.
struct Float {
  using value_type = double;
  using default_type = double;
  static value_type from_default(default_type d) { return d; }
  static bool convert(PyObject* obj, value_type& out);
};

// Exactly True or False (and NumPy's boolean scalars); 0 and 1 are refused.
struct Bool {
  using value_type = bool;
  using default_type = bool;
  static value_type from_default(default_type d) { return d; }
  static bool convert(PyObject* obj, value_type& out);
};

// None, or an unsigned 32-bit integer.
struct OptionalU32 {
  using value_type = std::optional<std::uint32_t>;
  using default_type = std::optional<std::uint32_t>;
  static value_type from_default(default_type d) { return d; }
  static bool convert(PyObject* obj, value_type& out);
};

// A file path: a str (subclasses included), or an os.PathLike object whose
// __fspath__ gives one.  bytes, and a PathLike giving bytes, are refused:
// paths are text here.  The view lives as long as the value.
struct PathText {
  struct Value {
    PyRef owner;  // the str __fspath__ gave, when it gave one
    std::string_view text;
  };
  using value_type = Value;
  using default_type = std::nullptr_t;
  static value_type from_default(default_type) { return {}; }
  static bool convert(PyObject* obj, value_type& out);
};

// Any object, borrowed for the call.
struct Object {
  using value_type = PyObject*;
  using default_type = std::nullptr_t;
  static value_type from_default(default_type) { return nullptr; }
  static bool convert(PyObject* obj, value_type& out) {
    out = obj;
    return true;
  }
};

// A list (subclasses included) of str (subclasses included), every element
// converted before the call runs, so that a wrong one changes nothing.  The
// views point into the elements, which the value holds.
struct TextList {
  struct Value {
    PyObject* list = nullptr;  // borrowed, for its length as it is later
    std::vector<PyRef> held;
    std::vector<std::string_view> texts;
  };
  using value_type = Value;
  using default_type = std::nullptr_t;
  static value_type from_default(default_type) { return {}; }
  static bool convert(PyObject* obj, value_type& out);
};

// An instance of wrapper W, held with shared access for the whole call.
template <typename W>
struct Instance {
  struct Held {
    const W* object = nullptr;
    BorrowGuard guard;
  };
  using value_type = Held;
  using default_type = std::nullptr_t;
  static value_type from_default(default_type) { return {}; }
  static bool convert(PyObject* obj, value_type& out) {
    if (!PyObject_TypeCheck(obj, W::type())) {
      raise_expected(W::kName, obj);
      return false;
    }
    W* w = reinterpret_cast<W*>(obj);
    if (!out.guard.acquire(w->borrow, Access::Shared)) return false;
    out.object = w;
    return true;
  }
};

}  // namespace quarnel_py
