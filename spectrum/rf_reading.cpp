/*
 * Gathers one status poll's data from the monitor: take_reading asks for a view of the targets and
 * copies its fields into a PollReading.
 */
#include "spectrum/rf_reading.h"

#include "spectrum/rf_monitor.h"

namespace tess::spectrum {

std::optional<PollReading> take_reading(const std::vector<long long>& targets_hz, bool hd, const std::string& country) {
  if (!current_rf()) return std::nullopt;
  const std::vector<double> targets(targets_hz.begin(), targets_hz.end());
  Json view = rf_status_view(targets, hd, country, false);
  PollReading r;
  r.present = view.value("rf_present", false);
  r.backend = view.value("rf_backend", "");
  r.status = view.value("rf_status", "");
  if (view["channels"].is_object()) r.channels = std::move(view["channels"]);
  // Captures nothing, so rf_level_at is asked at call time, not answered from the view.
  r.level_at = [](long long hz) { return rf_level_at(static_cast<double>(hz)); };
  return r;
}


}  // namespace tess::spectrum
