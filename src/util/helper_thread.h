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

#include <condition_variable>
#include <mutex>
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

// Makes the thread-local storage of this library and of the C++ runtime
// exist on the current thread.  The loader gives a library loaded after the
// program started (as a Python extension is) its thread-local storage on a
// thread only when the thread first touches it, and a thread-local object
// with a destructor has it registered when it is first used; either ends
// the process when there is no memory for it then.  Made while the thread
// starts, before the work that may use up the memory, they are there when
// the work needs them (an exception thrown when memory runs out among them).
void claim_thread_locals();

// Starts `body` on a helper thread, and returns once the thread holds its
// thread-local storage: claim_thread_locals(), then `prepare`, which makes
// the thread-local objects `body` will use (and must not throw).  Throws
// std::system_error as std::thread does when no thread can be had.
template <class Body, class Prepare>
std::thread start_helper_thread(Body&& body, Prepare&& prepare) {
  if (helper_threads_refused()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  const AsyncSignalsBlocked blocked;
  struct Started {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } started;
  std::thread t([body = std::forward<Body>(body), prepare = std::forward<Prepare>(prepare),
                 &started]() mutable {
    const HelperThreadScope helper;
    claim_thread_locals();
    prepare();
    {
      // Told under the lock: once it is let go, `started` may be gone.
      const std::lock_guard<std::mutex> l(started.mu);
      started.done = true;
      started.cv.notify_one();
    }
    body();
  });
  std::unique_lock<std::mutex> l(started.mu);
  started.cv.wait(l, [&] { return started.done; });
  return t;
}

template <class Body>
std::thread start_helper_thread(Body&& body) {
  return start_helper_thread(std::forward<Body>(body), [] {});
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
