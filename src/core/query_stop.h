// QueryStop: how a query answers a signal.  Its long loops ask at(step)
// with a running count; every 64k steps that asks interrupt_requested(),
// and once told to stop, every later question in the run says stop.
#pragma once

#include <cstddef>

#include "util/interrupt.h"

namespace quarnel_core {

class QueryStop {
 public:
  void reset() { stopped_ = false; }
  bool at(std::size_t step) {
    if ((step & 0xFFFF) != 0 || stopped_) return stopped_;
    return stopped_ = quarnel::interrupt_requested();
  }
  void set() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
};

}  // namespace quarnel_core
