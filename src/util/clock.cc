/*
 * Reads the realtime clock, which can step backwards when it is set; a failed read also yields 0.
 */
#include "util/clock.h"

#include <ctime>

namespace quarnel {

std::uint64_t now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace quarnel
