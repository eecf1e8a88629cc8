#include "util/helper_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "util/interrupt.h"

namespace quarnel {
namespace {

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(HelperThread, TakesNoAsynchronousSignalAndIsNeverInterrupted) {
  set_interrupt_check([] { return true; });
  struct Seen {
    bool sigint = false, sigalrm = false, sigterm = false, sigsegv = true, asked = true;
  } seen;
  start_helper_thread([&seen] {
    seen.sigint = blocked(SIGINT);
    seen.sigalrm = blocked(SIGALRM);
    seen.sigterm = blocked(SIGTERM);
    seen.sigsegv = blocked(SIGSEGV);  // a fault of its own must still be reported
    seen.asked = interrupt_requested();
  }).join();
  EXPECT_TRUE(seen.sigint);
  EXPECT_TRUE(seen.sigalrm);
  EXPECT_TRUE(seen.sigterm);
  EXPECT_FALSE(seen.sigsegv);
  EXPECT_FALSE(seen.asked);

  // The starting thread keeps its own mask, and its interrupts.
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGALRM));
  EXPECT_TRUE(interrupt_requested());
  set_interrupt_check(nullptr);
}

}  // namespace
}  // namespace quarnel
