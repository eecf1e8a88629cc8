/*
 * Grants shared and exclusive access to one object by keeping, under mu_, a flag for the exclusive
 * holder and a list with one thread id per shared access. A request that can_take() refuses counts
 * itself as waiting and sleeps on cv_ without the interpreter lock; changes that may let a sleeper
 * in are followed by a notify. During a pause exclusive_ stays set, so shared calls enter while
 * other exclusive ones still cannot.
 */
#include "binding/borrow.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "binding/gil.h"

namespace quarnel_py {
namespace {

constexpr char kHeldExclusively[] = "object is already borrowed exclusively by another call";
constexpr char kHeld[] = "object is already borrowed by another call";

}  // namespace

bool BorrowCounter::sharing(std::thread::id me) const {
  return std::find(readers_.begin(), readers_.end(), me) != readers_.end();
}

bool BorrowCounter::can_take(Access access, std::thread::id me) const {
  if (access == Access::Exclusive) return !exclusive_ && readers_.empty();
  if (exclusive_) return paused_;
  // A waiting writer holds new readers back, but a thread already in readers_ passes: the writer
  // waits for that thread's entry to go, so stopping it here would leave both waiting.
  return writers_waiting_ == 0 || sharing(me);
}

void BorrowCounter::take(Access access, std::thread::id me) {
  if (access == Access::Exclusive) {
    exclusive_ = true;
    owner_ = me;
  } else {
    readers_.push_back(me);
    ++readers_entered_;
  }
}

bool BorrowCounter::acquire(Access access) {
  try {
    return acquire_or_throw(access);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

bool BorrowCounter::acquire_or_throw(Access access) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> l(mu_);
  // Conflicts inside this thread: the access it waits for is its own.
  if (exclusive_ && owner_ == me) {
    PyErr_SetString(PyExc_RuntimeError, kHeldExclusively);
    return false;
  }
  if (access == Access::Exclusive && sharing(me)) {
    PyErr_SetString(PyExc_RuntimeError, kHeld);
    return false;
  }
  // Room for this thread's entry, before anything changes.
  if (access == Access::Shared) readers_.reserve(readers_.size() + 1);
  if (can_take(access, me)) {
    take(access, me);
    return true;
  }

  std::size_t& waiting = access == Access::Exclusive ? writers_waiting_ : readers_waiting_;
  ++waiting;
  bool taken = false;
  bool raised = false;
  // mu_ is free while the interpreter lock changes hands, here and around signal_raised(): a
  // thread blocked on mu_ in acquire() still holds the interpreter lock, so waiting for one while
  // keeping the other could deadlock.
  l.unlock();
  {
    GilReleased released;
    l.lock();
    while (!(taken = can_take(access, me))) {
      cv_.wait_for(l, GilReleased::kSignalInterval);
      if (can_take(access, me)) continue;
      // A waiting main thread still answers Ctrl-C.
      l.unlock();
      raised = released.signal_raised();
      l.lock();
      if (raised) break;
    }
    if (taken) {
      try {
        // Others may have entered during the wait and used up the room reserved earlier.
        readers_.reserve(readers_.size() + 1);
      } catch (const std::bad_alloc&) {
        --waiting;
        l.unlock();
        cv_.notify_all();
        throw;  // the interpreter lock is taken back first
      }
      take(access, me);
    }
    --waiting;
    l.unlock();
  }
  cv_.notify_all();  // a writer no longer waiting may let readers in
  return taken;
}

void BorrowCounter::release(Access access) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (access == Access::Exclusive) {
      exclusive_ = false;
    } else {
      const auto it = std::find(readers_.begin(), readers_.end(), std::this_thread::get_id());
      if (it != readers_.end()) {
        readers_.erase(it);
      } else if (!readers_.empty()) {
        // This thread has no entry of its own; dropping another keeps one entry per access still
        // held.
        readers_.pop_back();
      }
    }
  }
  cv_.notify_all();
}

bool BorrowCounter::readers_waiting() {
  std::lock_guard<std::mutex> l(mu_);
  return readers_waiting_ != 0;
}

void BorrowCounter::open_to_readers() {
  {
    std::lock_guard<std::mutex> l(mu_);
    paused_ = true;
  }
  cv_.notify_all();
}

void BorrowCounter::close_to_readers() {
  std::unique_lock<std::mutex> l(mu_);
  // Cleared before the wait, so that no new reader gets in and the list can only shrink.
  paused_ = false;
  cv_.wait(l, [&] { return readers_.empty(); });
}

void BorrowCounter::pause_for_readers() {
  std::unique_lock<std::mutex> l(mu_);
  if (readers_waiting_ == 0) return;
  // With 5 accesses taken so far and 2 waiting, the pause waits for a count of 7; a late arrival
  // counts towards it too.
  const std::uint64_t want = readers_entered_ + readers_waiting_;
  paused_ = true;
  l.unlock();
  cv_.notify_all();
  l.lock();
  // Until the readers that waited have come in (or stopped waiting) ...
  cv_.wait(l, [&] { return readers_entered_ >= want || readers_waiting_ == 0; });
  l.unlock();
  // ... and every reader has gone.
  close_to_readers();
}

}  // namespace quarnel_py
