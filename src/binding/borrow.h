// The borrow counter every wrapped object carries.
//
// A call with exclusive access needs the counter free and marks it held; a
// call with shared access (and every attribute read) needs it not held
// exclusively and counts one more reader.  The interpreter lock is held for
// the whole of every call, so a conflict only arises when Python code run
// during a call (an argument's __index__, say) calls back into the same
// object; it is refused with RuntimeError instead of corrupting state.
#pragma once

#include <cstdint>

#include "binding/python.h"

namespace quarnel_py {

enum class Access { Shared, Exclusive };

class BorrowCounter {
 public:
  // Takes the access or raises RuntimeError and returns false.
  bool acquire(Access access);
  void release(Access access);

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::int64_t state_ = 0;  // 0 free, > 0 readers, kExclusive held
};

// Holds one access for its lifetime.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& o) noexcept : counter_(o.counter_), access_(o.access_) {
    o.counter_ = nullptr;
  }
  ~BorrowGuard() {
    if (counter_) counter_->release(access_);
  }

  bool acquire(BorrowCounter& counter, Access access) {
    if (!counter.acquire(access)) return false;
    counter_ = &counter;
    access_ = access;
    return true;
  }

 private:
  BorrowCounter* counter_ = nullptr;
  Access access_ = Access::Shared;
};

}  // namespace quarnel_py
