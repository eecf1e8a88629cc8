/*
 * Puts the word code before Python as an immutable-looking value class: the constructor passes
 * three converted bytes to HSHCode::make, and each attribute read calls a small lambda on the
 * wrapped code and converts its result to a new int.
 */
#include "binding/py_hsh_code.h"

#include "binding/frame.h"
#include "binding/reprs.h"

namespace quarnel_py {
namespace {

using quarnel_hsh::hsh_code::HSHCode;

// U8 lets 16 to 255 through for `feat`, although a feature has four bits; judging that range is
// left to HSHCode::make.
constexpr Signature kNew{"HSHCode", arg<U8>("feat"), arg<U8>("sim"), arg<U8>("abs")};

PyGetSetDef getset[] = {
    getter_def<PyHSHCode, [](const HSHCode& c) { return c.feat(); }>("feat"),
    getter_def<PyHSHCode, [](const HSHCode& c) { return c.sim(); }>("sim"),
    getter_def<PyHSHCode, [](const HSHCode& c) { return c.abs(); }>("abs"),
    getter_def<PyHSHCode, [](const HSHCode& c) { return c.raw(); }>("raw"),
    {},
};

}  // namespace

PyTypeObject* PyHSHCode::type() {
  static PyTypeObject* type = create_class({
      .name = "_quarnel.HSHCode",
      .doc = class_doc<kNew>(
          "A word's 20-bit code: 4-bit feature, 8-bit similarity code, 8-bit absolute code."),
      .basicsize = sizeof(PyHSHCode),
      .dealloc = &dealloc_instance<PyHSHCode>,
      .tp_new = &constructor<PyHSHCode, kNew, &HSHCode::make>,
      .tp_repr = &repr<PyHSHCode, [](const HSHCode& c) { return repr_of(c); }>,
      .getset = getset,
  });
  return type;
}

}  // namespace quarnel_py
