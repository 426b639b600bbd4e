/*
 * Hands out each event once, relying on the list being sorted by time.
 */
#include "sim/timeline.h"

namespace tess::sim {

std::vector<Event> Timeline::due(double t) {
  std::vector<Event> out;
  while (next_ < events_.size() && events_[next_].at <= t) out.push_back(events_[next_++]);
  return out;
}

}  // namespace tess::sim
