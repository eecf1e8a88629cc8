/*
 * Parks threads between runs and wakes them by a counter. run() publishes the function's address
 * and bumps run_ under mu_; serve() takes a run when run_ differs from the last value it saw. One
 * condition variable carries both a run's start and the last helper's report, hence notify_all.
 */
#include "util/helper_team.h"

#include <new>
#include <system_error>
#include <utility>

#include "util/helper_thread.h"
#include "util/huge_heap.h"

namespace quarnel {

HelperTeam::HelperTeam(unsigned helpers, unsigned first_heap) {
  try {
    // Room comes first: a push_back that threw while growing would destroy a joinable std::thread,
    // which ends the process.
    threads_.reserve(helpers);
    for (unsigned h = 1; h <= helpers; ++h) {
      threads_.push_back(
          start_helper_thread([this, h] { serve(h); },
                              [first_heap, h] { huge_heap::set_thread_heap(first_heap + h - 1); }));
    }
  } catch (const std::system_error&) {
    // Fewer helpers, or none.
  } catch (const std::bad_alloc&) {
  }
}

HelperTeam::~HelperTeam() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void HelperTeam::run(const std::function<void(unsigned)>& share) {
  if (!threads_.empty()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      share_ = &share;
      thrown_ = nullptr;
      busy_ = helpers();
      ++run_;
    }
    cv_.notify_all();
  }
  std::exception_ptr mine;
  try {
    share(0);
  } catch (...) {
    // Held back until the helpers are done, since they still call through the caller's `share`.
    mine = std::current_exception();
  }
  if (!threads_.empty()) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return busy_ == 0; });
    share_ = nullptr;
  }
  if (mine) std::rethrow_exception(mine);
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

void HelperTeam::serve(unsigned helper) {
  // A helper that first locks mu_ after run 1 began still sees 1 != 0 and serves it.
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* share = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || run_ != seen; });
      if (stop_) return;
      seen = run_;
      share = share_;
    }
    std::exception_ptr thrown;
    try {
      (*share)(helper);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool last = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (thrown && !thrown_) thrown_ = std::move(thrown);
      last = --busy_ == 0;
    }
    if (last) cv_.notify_all();
  }
}

}  // namespace quarnel
