// Running core work with the interpreter lock released.
//
// A call converts its arguments with the lock held, releases it for the
// work that touches no Python object (encoding, SQLite statements and their
// commits, flushes, the replay at open, snapshots, queries), and takes it
// back to build its result.  Other Python threads run meanwhile.
//
// Long work keeps answering signals: check_signals() (errors.h), asked by
// the core at its safe points, takes the lock back for a moment every
// kSignalInterval on the main thread, the only one where Python runs
// signal handlers; on other threads it says no at once.
#pragma once

#include <chrono>
#include <utility>

#include "binding/python.h"

namespace quarnel_py {

class GilReleased {
 public:
  static constexpr std::chrono::milliseconds kSignalInterval{20};

  GilReleased();
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Runs f with the lock held again, and returns what it returns.
  template <typename F>
  decltype(auto) held(F&& f) {
    struct Retake {
      GilReleased& g;
      explicit Retake(GilReleased& r) : g(r) { g.retake(); }
      ~Retake() { g.release(); }
    } retake(*this);
    return std::forward<F>(f)();
  }

  // True once a signal handler has raised during this release (its
  // exception set in this thread), checked at most every kSignalInterval.
  bool signal_raised();

  // The innermost release on this thread, or null when it holds the lock.
  static GilReleased* current();

  // Learns which thread is the interpreter's main one (at module import).
  // REQUIRES: the lock held.
  static void note_main_thread();

 private:
  void retake();
  void release();

  PyThreadState* state_ = nullptr;
  GilReleased* outer_;
  bool main_thread_;
  bool raised_ = false;
  std::chrono::steady_clock::time_point next_check_;
};

// Runs f with the interpreter lock released, and returns what it returns.
template <typename F>
decltype(auto) without_gil(F&& f) {
  GilReleased released;
  return std::forward<F>(f)();
}

}  // namespace quarnel_py
