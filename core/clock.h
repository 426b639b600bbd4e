// The two clocks, named for what they measure. Wall time is for what a person or a file reads
// (timestamps, "last seen"); the monotonic clock is for intervals and deadlines, which must not
// jump when the computer's time is set.
#pragma once

#include <chrono>

namespace tess::core {

// Seconds since the Unix epoch (the system clock).
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Seconds on the monotonic clock (an arbitrary origin; only differences mean anything).
inline double mono_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tess::core
