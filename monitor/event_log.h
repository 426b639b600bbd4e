// The event log: offline/online changes and alert flags starting or clearing, derived on
// demand from the history samples.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/json_text.h"

namespace tess::monitor {

inline constexpr int EVENTS_MAX = 500;
inline constexpr int EVENTS_DEFAULT_MINS = 240;

// Events {t, key, name, kind, msg[, dur]}, newest first, at most 500. dur: on a clearing event
// ("Low RF cleared", "Back online"), the seconds since its start when that start is in the window.
Json events_since(int mins);
// The same derived by the plain plan (rows read in key and time order); the reference for checks.
Json events_since_ordered(int mins);
// The event log as CSV (oldest first).
std::string events_csv(int mins);
// The label of a flag's event ("Low RF"), the flag itself when it has none.
std::string event_label(const std::string& flag);

}  // namespace tess::monitor
