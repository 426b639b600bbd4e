/*
 * Marks channel records and backup frequencies that fall in an occupied TV channel. Both functions
 * turn a frequency into its TV channel and look that up in the caller's occupied list. For backups
 * the result is joined with the monitor's reading and level, and any of the three can raise the
 * risk.
 */
#include "rf/rf_status.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "rf/backups.h"
#include "rf/band_profiles.h"
#include "rf/location.h"
#include "rf/text_fields.h"
#include "rf/tv_lookup.h"

namespace tess::rf {
namespace {

bool has(std::span<const int> occupied, int ch) {
  return std::find(occupied.begin(), occupied.end(), ch) != occupied.end();
}

}  // namespace

void decorate_tv(Json& channel, std::span<const int> occupied) {
  if (!channel.is_object()) return;
  auto it = channel.find("frequency");
  if (it == channel.end() || !it->is_string()) return;
  auto ch = channel_for_hz(_freq_hz(it->get_ref<const std::string&>()));
  if (ch && has(occupied, *ch)) {
    channel["tv_occupied"] = true;
    channel["tv_channel"] = *ch;
  }
}

Json backup_risk_entries(std::span<const int> occupied, const Json& readings, const LevelFn& level_at,
                         double backup_dbm) {
  Json out = Json::array();
  for (double m : backups()) {
    Hz hz = static_cast<Hz>(std::llround(m * 1000000.0));
    const Json* reading = nullptr;
    if (readings.is_object()) {
      auto it = readings.find(freq_text(hz));
      if (it != readings.end()) reading = &*it;
    }
    auto ch = channel_for_hz(hz);
    std::optional<double> level;
    if (level_at) level = level_at(hz);
    // Strictly above the limit, judged before rounding: at -80, a level of -79.96 is hot though
    // dbm shows -80.0.
    bool hot = level && std::isfinite(*level) && *level > backup_dbm;
    Json why = nullptr;
    if (reading && reading->is_object()) {
      auto r = reading->find("risk");
      if (r != reading->end() && r->is_string() && (*r == "interference" || *r == "intermod")) why = *r;
    }
    // The monitor's own verdict takes precedence over the level. TV occupancy raises risk but
    // leaves why as it is.
    if (why.is_null() && hot) why = "rf_hot";
    bool tv = ch && has(occupied, *ch);
    Json e = Json::object();
    e["mhz"] = m;
    e["risk"] = !why.is_null() || tv;
    e["why"] = why;
    e["dbm"] = level && std::isfinite(*level) ? Json(round_to(*level, 1)) : Json(nullptr);
    e["tv_channel"] = tv ? Json(*ch) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tess::rf
