// The alert flags of one channel record: low RF, clipping, low battery, RF interference,
// inside a TV channel.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::monitor {

// An RF reading in dBm at or below this means no carrier.
inline constexpr int TX_FLOOR_DBM = -90;

// Flags in the order rf, clip, batt, rfint, tv, warn; pure, reads the current THRESHOLDS.
// rfint is the receiver's own interference alarm or the spectrum monitor's verdict; warn is
// the receiver's own warning list.
std::vector<std::string> flags_for(const Json& ch);
// Who raised rfint: "receiver", "scan", or null when nobody did.
const char* rf_interference_source(const Json& ch);
// A charger-bay channel: has charge_status or charge_percent, whatever the value.
bool _is_charger_ch(const Json& ch);
// Present and true / non-zero / non-empty.
bool truthy(const Json& rec, const char* key);

}  // namespace tess::monitor
