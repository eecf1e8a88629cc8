#include "util/helper_thread.h"

#include <pthread.h>

#include <atomic>
#include <exception>

namespace quarnel {
namespace {
// A count rather than a flag, so overlapping refusals last until the final one is destroyed.
std::atomic<int> refusals{0};
}  // namespace

bool helper_threads_refused() { return refusals.load(std::memory_order_relaxed) > 0; }

testing::NoHelperThreads::NoHelperThreads() { refusals.fetch_add(1); }
testing::NoHelperThreads::~NoHelperThreads() { refusals.fetch_sub(1); }

void claim_thread_locals() {
  // Asked, the runtime reads its per-thread exception state (kept, so that
  // the question, which has no effect, is asked at all).
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
  // This library's are made whole at the first one touched.
  (void)interrupt_requested();
}

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, s);
  restore_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  // saved_ holds a mask only if the blocking call succeeded.
  if (restore_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace quarnel
