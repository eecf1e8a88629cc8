/*
 * Answers from one process-wide callback, unless a thread-local flag silences the calling thread.
 */
#include "util/interrupt.h"

#include <atomic>

namespace quarnel {
namespace {

std::atomic<InterruptCheck> installed{nullptr};
thread_local bool helper = false;

}  // namespace

void set_interrupt_check(InterruptCheck check) {
  installed.store(check, std::memory_order_release);
}

bool interrupt_requested() {
  if (helper) return false;
  // Loaded once into a local, so a concurrent reset to null cannot slip between test and call.
  InterruptCheck check = installed.load(std::memory_order_acquire);
  return check != nullptr && check();
}

HelperThreadScope::HelperThreadScope() { helper = true; }
HelperThreadScope::~HelperThreadScope() { helper = false; }

}  // namespace quarnel
