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

// The members of a channel record the flags and alarms read, found in one walk of its members
// (each lookup by name would walk them again). Points into the record: valid while the record
// is neither changed in size nor moved. Null for a member the record lacks.
struct ChannelFields {
  explicit ChannelFields(const Json& ch);
  bool object = false;
  const Json *online = nullptr, *iem = nullptr, *audio_level = nullptr, *rf_level = nullptr, *rf_dbm = nullptr,
             *battery = nullptr, *interference = nullptr, *rf = nullptr, *tv_occupied = nullptr, *warnings = nullptr,
             *charge_status = nullptr, *charge_percent = nullptr, *on_air = nullptr, *name = nullptr;
};

// Flags in the order rf, clip, batt, rfint, tv, warn; pure, reads the current THRESHOLDS.
// rfint is the receiver's own interference alarm or the spectrum monitor's verdict; warn is
// the receiver's own warning list.
std::vector<std::string> flags_for(const Json& ch);
std::vector<std::string> flags_for(const ChannelFields& ch);
// Who raised rfint: "receiver", "scan", or null when nobody did.
const char* rf_interference_source(const Json& ch);
const char* rf_interference_source(const ChannelFields& ch);
// A charger-bay channel: has charge_status or charge_percent, whatever the value.
bool _is_charger_ch(const Json& ch);
// Present and true / non-zero / non-empty.
bool truthy(const Json& rec, const char* key);
// The same rule for a member already found (null: absent).
bool truthy(const Json* value);

}  // namespace tess::monitor
