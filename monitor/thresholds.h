// The four user-adjustable alert thresholds and their file "thresholds.json".
#pragma once

#include <atomic>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/json_text.h"

namespace tess::http {
class RouteTable;
}

namespace tess::monitor {

// Each value is its own atomic: readers never see a torn value while a writer changes one.
struct Thresholds {
  std::atomic<int> rf{25};
  std::atomic<int> clip{95};
  std::atomic<int> batt{2};
  std::atomic<int> backup_dbm{-80};
};
extern Thresholds THRESHOLDS;

inline constexpr int RF_DEFAULT = 25, CLIP_DEFAULT = 95, BATT_DEFAULT = 2, BACKUP_DBM_DEFAULT = -80;

// {"rf", "clip", "batt", "backup_dbm"} in that order.
Json thresholds_json();

// Boot: reads "thresholds.json"; rf/clip/batt unclamped, backup_dbm clamped; the first value
// that does not convert stops the reading there.
void load_thresholds();
// Writes the file and counts as a show change; throws when the write fails.
void save_thresholds();

// The route and show-import rule: each present member that is a whole number (a number, or a
// text of one) is clamped (rf/clip/batt 0..100, backup_dbm -120..-10); others are ignored.
// Does not save.
void apply_thresholds_clamped(const Json& values);

// A whole number from a text ("  12 ", "-80"); nullopt for anything else. Saturates.
std::optional<long long> parse_whole(const std::string& text);

void reset_thresholds_for_tests();

// POST /thresholds.
void register_thresholds_routes(http::RouteTable& routes);

}  // namespace tess::monitor
