#include "util/interrupt.h"

#include <atomic>

namespace quarnel {
namespace {

std::atomic<InterruptCheck> installed{nullptr};

}  // namespace

void set_interrupt_check(InterruptCheck check) { installed.store(check, std::memory_order_release); }

bool interrupt_requested() {
  InterruptCheck check = installed.load(std::memory_order_acquire);
  return check != nullptr && check();
}

}  // namespace quarnel
