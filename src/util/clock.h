// The wall clock as the stored time stamps use it.
#pragma once

#include <cstdint>

namespace quarnel {

// Milliseconds since the Unix epoch (seconds * 1000 + nanoseconds / 1e6,
// truncated); 0 when the clock reads earlier than the epoch.
std::uint64_t now_ms();

}  // namespace quarnel
