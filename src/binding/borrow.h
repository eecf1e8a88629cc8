// The borrow lock every wrapped object carries.
//
// A call with exclusive access needs the object free and holds it alone; a
// call with shared access (and every attribute read) needs it not held
// exclusively, and runs beside other shared ones.  A call that cannot have
// its access yet waits for it with the interpreter lock released, so other
// threads, the holder among them, go on; a thread waiting on the main
// thread still answers signals.  Exclusive calls waiting go before shared
// ones that arrive after them, except that a thread already sharing the
// object may share it again.
//
// A conflict inside one thread (Python code run during a call, an
// argument's __index__ say, calling back into the same object) would wait
// for itself forever; it is refused with RuntimeError at once instead.
//
// An exclusive holder may let waiting shared calls in between two steps of
// its work (pause_for_readers): an insert batch does so between its
// transactions, so a query waits for one transaction, not for the batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/python.h"

namespace quarnel_py {

enum class Access { Shared, Exclusive };

class BorrowCounter {
 public:
  // Takes the access, waiting for it if need be.  Raises (RuntimeError for
  // a conflict inside this thread, or what a signal handler raised while
  // waiting) and returns false when it cannot.
  // REQUIRES: the interpreter lock held.
  bool acquire(Access access);
  // Gives the access back.  Needs no interpreter lock.
  void release(Access access);

  // For the exclusive holder, which must not hold the interpreter lock:
  // when shared calls wait, lets them run and waits until they are done
  // (calls that arrive meanwhile come in too, until those waiting have
  // entered), then holds the object alone again.
  void pause_for_readers();
  // True when shared calls wait for the exclusive holder.
  bool readers_waiting();
  // For the exclusive holder, without the interpreter lock: lets shared
  // calls in until close_to_readers(), which waits for them to end.
  void open_to_readers();
  void close_to_readers();

 private:
  // True when `access` may be taken by thread `me` now.  REQUIRES: mu_ held.
  bool can_take(Access access, std::thread::id me) const;
  bool sharing(std::thread::id me) const;
  // acquire(), throwing std::bad_alloc when this thread's entry finds no
  // memory (the counter is left as it was).
  bool acquire_or_throw(Access access);
  void take(Access access, std::thread::id me);

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool exclusive_ = false;
  std::thread::id owner_;                 // the exclusive holder
  std::vector<std::thread::id> readers_;  // one entry per shared access held
  std::size_t writers_waiting_ = 0;
  std::size_t readers_waiting_ = 0;
  bool paused_ = false;                // the holder lets shared calls in
  std::uint64_t readers_entered_ = 0;  // shared accesses ever taken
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
