/*
 * Passes a poll's targets to the monitor and copies its state into a Reading, or returns nullopt
 * without a monitor.
 */
#include "spectrum/status_keys.h"

#include "spectrum/rf_monitor.h"

namespace tess::spectrum::status_keys {

std::optional<Reading> take_reading(const std::vector<long long>& targets_hz, bool hd, const std::string& country) {
  auto m = rf_for_poll(std::vector<double>(targets_hz.begin(), targets_hz.end()), hd, country);
  if (!m) return std::nullopt;
  Reading r;
  r.present = m->present();
  r.backend = m->backend();
  r.status = m->status();
  // A null or non-object result leaves Reading's default channels in place.
  if (auto j = m->readings_json(); j && j->is_object()) r.channels = std::move(j);
  r.level_at = [](long long hz) { return rf_level_at(static_cast<double>(hz)); };
  return r;
}

std::string rf_net() { return load_rf_net(); }

}  // namespace tess::spectrum::status_keys
