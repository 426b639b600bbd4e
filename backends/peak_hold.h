// Audio peak hold shared by the receiver backends: instant attack, a steady fall-back.
#pragma once

#include <optional>

namespace tess::backends {

// Meter points (0 to 100 scale) the held peak falls per second.
inline constexpr double AUDIO_DECAY_PER_SEC = 65.0;

// The held level after an instant reading at `now` (monotonic seconds). `prev` is the level
// held so far, `last` when it was stored (none: now).
inline int _peak_hold(double prev, std::optional<double> last, double instant, double now) {
  const double since = last ? now - *last : 0.0;
  const double decayed = prev - AUDIO_DECAY_PER_SEC * (since > 0 ? since : 0.0);
  double level = instant > decayed ? instant : decayed;
  if (level < 0) level = 0;
  if (level > 100) level = 100;
  return static_cast<int>(level);
}

}  // namespace tess::backends
