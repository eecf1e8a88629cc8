#include "binding/borrow.h"

namespace quarnel_py {

bool BorrowCounter::acquire(Access access) {
  if (access == Access::Exclusive) {
    if (state_ != 0) {
      PyErr_SetString(PyExc_RuntimeError,
                      state_ == kExclusive ? "object is already borrowed exclusively by another call"
                                           : "object is already borrowed by another call");
      return false;
    }
    state_ = kExclusive;
    return true;
  }
  if (state_ == kExclusive) {
    PyErr_SetString(PyExc_RuntimeError, "object is already borrowed exclusively by another call");
    return false;
  }
  ++state_;
  return true;
}

void BorrowCounter::release(Access access) {
  if (access == Access::Exclusive) {
    state_ = 0;
  } else if (state_ > 0) {
    --state_;
  }
}

}  // namespace quarnel_py
