// Line check: each mic channel passes the first time it is heard with healthy RF and audio;
// the check ends itself when no online mic is left pending. Kept in "linecheck.json".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/json_text.h"

namespace tess::monitor {

inline constexpr int LINECHECK_MIN_AUDIO = 20;

// init() step 4: restores the record from "linecheck.json".
void load_linecheck();
// min_audio as the route gives it; text that is not a whole number means 20. Clamped 1..100.
void linecheck_start(const std::string& min_audio = "20");
void linecheck_stop(const std::string& how = "manual");
// Called by the history logger for every channel on every pass; never fails.
void _linecheck_observe(const std::string& key, const Json& ch, double now);
// The view for a device map; may end the check ("auto").
Json linecheck_status(const Json& status);
// The view for the current backend status (the status payload's "linecheck").
Json linecheck_view();
// The record as stored.
Json linecheck_record();

// Idle record, nothing passed (tests).
void reset_linecheck_for_tests();

}  // namespace tess::monitor
