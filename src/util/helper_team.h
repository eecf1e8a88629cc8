// HelperTeam: threads that each run a share of one piece of work beside the
// calling thread, which runs a share of its own.
//
// The filers that split a run of documents among threads (the drawers in
// parallel_filer.h, the word index's shards in word_filer.h) hand each run
// to the same team: run(share) calls share(0) on the caller's thread and
// share(h) on helper h, 1 to helpers(), and returns once every share has
// run.  What the caller wrote before run() is seen by every share, and what
// the shares wrote is seen by the caller after it.  Each helper takes its
// blocks from a heap of its own (huge_heap.h).
//
// Not thread-safe itself: one caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnel {

class HelperTeam {
 public:
  // Starts up to `helpers` threads, helper h taking heap first_heap + h - 1;
  // fewer, or none, when the system will not start more.
  HelperTeam(unsigned helpers, unsigned first_heap);
  ~HelperTeam();
  HelperTeam(const HelperTeam&) = delete;
  HelperTeam& operator=(const HelperTeam&) = delete;

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

  // Runs every share, as above.  A share that throws does not stop the
  // others; once all have run, the caller's exception is rethrown, else the
  // first a helper's share threw.
  void run(const std::function<void(unsigned)>& share);

 private:
  void serve(unsigned helper);

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; the helpers read share_ between a run's start and
  // their report.
  const std::function<void(unsigned)>* share_ = nullptr;
  std::uint64_t run_ = 0;  // runs started
  unsigned busy_ = 0;      // helpers still running the current run's shares
  bool stop_ = false;
  std::exception_ptr thrown_;  // the first a helper's share threw in this run
};

}  // namespace quarnel
