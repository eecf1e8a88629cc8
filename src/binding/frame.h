// The call frame.  Every method, constructor, function and attribute of the
// module states its signature once (parameter names, converters, defaults,
// access mode) and these templates do the rest, in this order:
//
//   1. bind positional and keyword arguments to the parameters
//   2. check the receiver and take its access (shared or exclusive)
//   3. convert the arguments in signature order
//   4. run the operation
//   5. map its error to a Python exception, or convert its result
//   6. release every access taken, whatever the outcome
//
// Operations are plain C++ functions: `R op(W& self, Args...)` for methods,
// `R op(Args...)` for functions and constructors, `V op(const Core&)` for
// attributes.  R is a value (converted by to_python) or a
// quarnel::Result<V, E> whose E has a `raise` overload in errors.h.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/borrow.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/python.h"
#include "binding/to_python.h"
#include "binding/wrapper.h"
#include "util/result.h"

namespace quarnel_py {

// ---------------------------------------------------------------------------
// Signatures

template <typename C>
struct Param {
  using converter = C;
  const char* name;
  bool required;
  typename C::default_type fallback;
};

// A parameter without default.
template <typename C>
constexpr Param<C> arg(const char* name) {
  return {name, true, {}};
}

// A parameter whose default applies only when the argument is omitted.
template <typename C>
constexpr Param<C> arg(const char* name, typename C::default_type fallback) {
  return {name, false, fallback};
}

template <typename... C>
struct Signature {
  static constexpr std::size_t size = sizeof...(C);
  const char* function;  // used in binding errors: "insert() takes ..."
  std::tuple<Param<C>...> params;

  constexpr explicit Signature(const char* f, Param<C>... p) : function(f), params(p...) {}

  template <std::size_t I>
  constexpr const char* name() const {
    return std::get<I>(params).name;
  }
};

// The text signature Python reads from a docstring ("name(a, b=1)\n--\n\n"),
// made from the Signature: its names, and its defaults as Python source.
// (Built by appending: GCC 12 at -O3 warns falsely, -Wrestrict, of a
// literal put before a string.)
inline std::string python_literal(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out += '"';
  out += v;
  out += '"';
  return out;
}
inline std::string python_literal(bool v) { return v ? "True" : "False"; }
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) std::string python_literal(T v) { return std::to_string(v); }
inline std::string python_literal(const std::optional<std::uint32_t>& v) {
  return v ? std::to_string(*v) : "None";
}
inline std::string python_literal(std::nullptr_t) { return "None"; }
inline std::string python_literal(double v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;  // shortest, as repr() writes
  std::string out(buf, end);
  if (out.find_first_of(".eni") == std::string::npos) out += ".0";
  return out;
}

template <const auto& Sig>
std::string text_signature(bool method) {
  std::string out = std::string(Sig.function) + "(";
  bool first = true;
  const auto add = [&](std::string_view part, const std::string& fallback) {
    if (!first) out += ", ";
    out += part;
    if (!fallback.empty()) (out += '=') += fallback;
    first = false;
  };
  if (method) add("$self", {});
  std::apply(
      [&](const auto&... p) {
        (add(p.name, p.required ? std::string() : python_literal(p.fallback)), ...);
      },
      Sig.params);
  return out + ")\n--\n\n";
}

// The docstring of what Sig describes: its text signature, then `summary`.
// Made once, and kept for the life of the process (Python keeps the
// pointer).
template <const auto& Sig>
const char* docstring(bool method, const char* summary) {
  static const std::string doc = text_signature<Sig>(method) + summary;
  return doc.c_str();
}

// ---------------------------------------------------------------------------
// Step 1: binding

// Parameter names and how many are required, in order.
struct BindSpec {
  const char* function;
  const char* const* names;
  const bool* required;
  std::size_t count;
};

// Binds a vectorcall argument array to `slots` (one borrowed object or null
// per parameter).  Raises TypeError and returns false on a binding fault.
bool bind_vector(const BindSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** slots);

// The same for a constructor's argument tuple and keyword dictionary.
bool bind_tuple(const BindSpec& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

template <const auto& Sig>
struct Bound {
  using S = std::remove_cvref_t<decltype(Sig)>;
  static constexpr std::size_t N = S::size;

  static constexpr auto names = std::apply(
      [](const auto&... p) {
        return std::array<const char*, N + 1>{p.name..., nullptr};
      },
      Sig.params);
  static constexpr auto required = std::apply(
      [](const auto&... p) {
        return std::array<bool, N + 1>{p.required..., false};
      },
      Sig.params);
  static constexpr BindSpec sig{Sig.function, names.data(), required.data(), N};

  // Step 3: converts the bound slots in order into `out`; on failure the
  // pending TypeError names the parameter.
  template <typename Tuple>
  static bool convert(PyObject* const* slots, Tuple& out) {
    return convert_each(slots, out, std::make_index_sequence<N>{});
  }

  template <typename Tuple, std::size_t... I>
  static bool convert_each(PyObject* const* slots, Tuple& out, std::index_sequence<I...>) {
    return (convert_one<I>(slots[I], std::get<I>(out)) && ...);
  }

  template <std::size_t I, typename Out>
  static bool convert_one(PyObject* slot, Out& out) {
    const auto& p = std::get<I>(Sig.params);
    using C = typename std::remove_cvref_t<decltype(p)>::converter;
    if (!slot) {
      out.emplace(C::from_default(p.fallback));
      return true;
    }
    out.emplace();  // values that hold a borrow are built in place, never assigned
    if (C::convert(slot, *out)) return true;
    prefix_argument_error(p.name);
    return false;
  }
};

template <typename S>
struct ValuesOf;
template <typename... C>
struct ValuesOf<Signature<C...>> {
  using type = std::tuple<std::optional<typename C::value_type>...>;
};

// ---------------------------------------------------------------------------
// Steps 4 and 5

template <typename T>
struct IsResult : std::false_type {};
template <typename T, typename E>
struct IsResult<quarnel::Result<T, E>> : std::true_type {};

template <typename R>
PyObject* finish(R&& r) {
  if constexpr (IsResult<std::remove_cvref_t<R>>::value) {
    if (!r.ok()) {
      raise(r.error());
      return nullptr;
    }
    return to_python(std::move(r).value());
  } else {
    return to_python(std::forward<R>(r));
  }
}

// Runs steps 3 to 5.  A failed allocation anywhere in them raises
// MemoryError; a result is dropped when an exception is pending (a signal
// handler raised while the operation ran), so that exception is what the
// caller hears.
template <typename F>
PyObject* guarded(F&& steps) noexcept {
  try {
    PyObject* result = steps();
    if (result != nullptr && PyErr_Occurred()) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

template <typename Tuple, typename F>
decltype(auto) apply_values(Tuple& values, F&& f) {
  return std::apply([&](auto&... v) -> decltype(auto) { return f(std::move(*v)...); }, values);
}

// ---------------------------------------------------------------------------
// Entry points

template <typename F>
struct Receiver;
template <typename R, typename W, typename... A>
struct Receiver<R (*)(W&, A...)> {
  using type = W;
};

// METH_FASTCALL | METH_KEYWORDS method of wrapper W.
template <const auto& Sig, Access access, auto op>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using B = Bound<Sig>;
  using W = typename Receiver<decltype(op)>::type;
  PyObject* slots[B::N + 1] = {};
  if (!bind_vector(B::sig, args, nargs, kwnames, slots)) return nullptr;
  if (!PyObject_TypeCheck(self, W::type())) {
    PyErr_Format(PyExc_TypeError, "%s() needs a %s receiver", Sig.function, W::kName);
    return nullptr;
  }
  W* w = reinterpret_cast<W*>(self);
  BorrowGuard guard;
  if (!guard.acquire(w->borrow, access)) return nullptr;
  return guarded([&]() -> PyObject* {
    typename ValuesOf<std::remove_cvref_t<decltype(Sig)>>::type values;
    if (!B::convert(slots, values)) return nullptr;
    return finish(apply_values(values, [&](auto&&... v) { return op(*w, std::move(v)...); }));
  });
}

// METH_FASTCALL | METH_KEYWORDS module function.
template <const auto& Sig, auto op>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using B = Bound<Sig>;
  PyObject* slots[B::N + 1] = {};
  if (!bind_vector(B::sig, args, nargs, kwnames, slots)) return nullptr;
  return guarded([&]() -> PyObject* {
    typename ValuesOf<std::remove_cvref_t<decltype(Sig)>>::type values;
    if (!B::convert(slots, values)) return nullptr;
    return finish(apply_values(values, [](auto&&... v) { return op(std::move(v)...); }));
  });
}

// tp_new of wrapper W: the operation returns W's core value or an error.
template <typename W, const auto& Sig, auto op>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using B = Bound<Sig>;
  PyObject* slots[B::N + 1] = {};
  if (!bind_tuple(B::sig, args, kwargs, slots)) return nullptr;
  return guarded([&]() -> PyObject* {
    typename ValuesOf<std::remove_cvref_t<decltype(Sig)>>::type values;
    if (!B::convert(slots, values)) return nullptr;
    auto made = apply_values(values, [](auto&&... v) { return op(std::move(v)...); });
    if constexpr (IsResult<decltype(made)>::value) {
      if (!made.ok()) {
        raise(made.error());
        return nullptr;
      }
      return new_instance<W>(type, std::move(made).value());
    } else {
      return new_instance<W>(type, std::move(made));
    }
  });
}

// Read-only attribute of wrapper W, computed from the core value.
template <typename W, auto op>
PyObject* getter(PyObject* self, void*) {
  W* w = reinterpret_cast<W*>(self);
  BorrowGuard guard;
  if (!guard.acquire(w->borrow, Access::Shared)) return nullptr;
  return guarded([&] { return finish(op(std::as_const(w->value))); });
}

// tp_repr of wrapper W.
template <typename W, auto op>
PyObject* repr(PyObject* self) {
  return getter<W, op>(self, nullptr);
}

// ---------------------------------------------------------------------------
// Tables

inline constexpr int kCallFlags = METH_FASTCALL | METH_KEYWORDS;

// A method named, and documented, as its Signature says; `summary` follows
// the text signature in the docstring.
template <const auto& Sig, Access access, auto op>
inline PyMethodDef method_def(const char* summary) {
  return {Sig.function,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<Sig, access, op>)),
          kCallFlags, docstring<Sig>(/*method=*/true, summary)};
}

template <const auto& Sig, auto op>
inline PyMethodDef function_def(const char* summary) {
  return {Sig.function,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function<Sig, op>)),
          kCallFlags, docstring<Sig>(/*method=*/false, summary)};
}

// The docstring of a class whose constructor Sig describes.
template <const auto& Sig>
inline const char* class_doc(const char* summary) {
  return docstring<Sig>(/*method=*/false, summary);
}

template <typename W, auto op>
inline PyGetSetDef getter_def(const char* name) {
  return {name, &getter<W, op>, nullptr, nullptr, nullptr};
}

// What a class consists of; null members are left out.
struct ClassSpec {
  const char* name;  // qualified, "_quarnel.HSHCode"
  const char* doc;   // class_doc<kNew>(...), or "" without constructor
  int basicsize;
  destructor dealloc;
  newfunc tp_new = nullptr;  // none: the class cannot be called
  reprfunc tp_repr = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
};

// Creates the heap type: not subclassable, no instance dictionary, no weak
// references, immutable.  Null with an exception set on failure.
PyTypeObject* create_class(const ClassSpec& sig);

}  // namespace quarnel_py
