// What the RF side adds to the status payload: TV occupancy on channel records, the
// location/country members, and the risk of each backup frequency.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "core/json_text.h"
#include "rf/freq_plan.h"

namespace tess::rf {

// The monitor's level at a frequency in dBm, or nullopt.
using LevelFn = std::function<std::optional<double>(Hz)>;

// Sets tv_occupied true and tv_channel on a channel record whose frequency lies in an occupied
// channel; leaves every other record untouched.
void decorate_tv(Json& channel, std::span<const int> occupied);

// One entry per backup, in list order: mhz, risk, why, dbm, tv_channel. readings is the
// monitor's reading map keyed by frequency text (empty object without a monitor); level_at is
// empty without a monitor, so dbm stays null.
Json backup_risk_entries(std::span<const int> occupied, const Json& readings, const LevelFn& level_at,
                         double backup_dbm = -80.0);

}  // namespace tess::rf
