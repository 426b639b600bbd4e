// Keeps the display and the computer awake while the desktop window is open.
#pragma once

#include <string>

namespace tess::platform {

inline constexpr const char* SLEEP_REASON = "Varnel Deck' is monitoring wireless";

// macOS: an IOKit "PreventUserIdleDisplaySleep" assertion. Windows: SetThreadExecutionState.
// Linux: a logind idle/sleep inhibitor held by a "systemd-inhibit" child for as long as the
// blocker is active (where logind runs; elsewhere start() is false).
class SleepBlocker {
 public:
  explicit SleepBlocker(std::string reason = SLEEP_REASON);
  ~SleepBlocker();
  SleepBlocker(const SleepBlocker&) = delete;
  SleepBlocker& operator=(const SleepBlocker&) = delete;

  // True when the blocker is now active; starting an active blocker changes nothing.
  bool start();
  // True once released.
  bool stop();
  bool active() const { return active_; }

 private:
  std::string reason_;
  bool active_ = false;
  long handle_ = -1;  // macOS assertion id, or the Linux helper's pid
};

}  // namespace tess::platform
