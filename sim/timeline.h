// The scenario clock: seconds since the start, and the events that have come due.
#pragma once

#include <chrono>
#include <vector>

#include "sim/scenario.h"

namespace tess::sim {

class Timeline {
 public:
  explicit Timeline(std::vector<Event> events) : events_(std::move(events)) {}

  // Events with at <= t that were not handed out yet, in time order.
  std::vector<Event> due(double t);
  // Time of the next pending event, or a negative value when none is left.
  double next_at() const { return next_ < events_.size() ? events_[next_].at : -1; }

 private:
  std::vector<Event> events_;
  size_t next_ = 0;
};

// Monotonic seconds since construction.
class Clock {
 public:
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tess::sim
