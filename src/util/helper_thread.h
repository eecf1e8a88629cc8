// Threads the system starts for its own work.
//
// A helper thread never takes an asynchronous signal: the host's handlers
// (Ctrl-C, an alarm) belong to the thread that made the call, which may be
// blocked in a system call that only the signal's arrival on that thread
// breaks.  A signal the kernel could hand to any thread of the process
// therefore goes to the others.  Faults a thread causes itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) stay deliverable.
//
// The helper also never answers interrupt_requested() (see interrupt.h).
#pragma once

#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

#include "util/interrupt.h"

namespace quarnel {

// Blocks the asynchronous signals on the current thread for its lifetime;
// a thread started meanwhile inherits the mask.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t saved_;  // the caller's mask
  bool restore_ = false;
};

// True while a testing::NoHelperThreads lives.
bool helper_threads_refused();

// Starts `body` on a helper thread.  Throws std::system_error as
// std::thread does when no thread can be had.
template <class Body>
std::thread start_helper_thread(Body&& body) {
  if (helper_threads_refused()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  const AsyncSignalsBlocked blocked;
  return std::thread([body = std::forward<Body>(body)]() mutable {
    const HelperThreadScope helper;
    body();
  });
}

namespace testing {

// While one lives, start_helper_thread() fails as it does when the system
// has no thread to give, so that tests reach the paths that do the work on
// the calling thread instead.
class NoHelperThreads {
 public:
  NoHelperThreads();
  ~NoHelperThreads();
  NoHelperThreads(const NoHelperThreads&) = delete;
  NoHelperThreads& operator=(const NoHelperThreads&) = delete;
};

}  // namespace testing
}  // namespace quarnel
