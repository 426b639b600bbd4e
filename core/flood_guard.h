// What one peer (a receiver, a desk) may send: a byte budget per one-second window. A peer
// past it is dropped and left alone for a while, so endless data costs a bounded share of a
// core however fast it comes.
#pragma once

#include <chrono>
#include <cstddef>

namespace tess::core {

// Far above any real unit or desk (a burst of a few hundred KB at connect passes).
inline constexpr size_t PEER_BYTES_PER_S = 1u << 20;
// How long a dropped peer is left before it is tried again.
inline constexpr double FLOOD_HOLD_S = 10.0;

class FloodGuard {
 public:
  explicit FloodGuard(size_t bytes_per_s = PEER_BYTES_PER_S) : budget_(bytes_per_s) {}
  static double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Counts n bytes received at now (seconds of a steady clock); false once the bytes of the
  // current window pass the budget.
  bool take(size_t n, double now = steady_now()) {
    if (now - window_start_ >= 1.0 || now < window_start_) {
      window_start_ = now;
      used_ = 0;
    }
    used_ += n;
    return used_ <= budget_;
  }

 private:
  size_t budget_;
  double window_start_ = -1e18;
  size_t used_ = 0;
};

}  // namespace tess::core
