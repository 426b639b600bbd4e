// The venue location record LOCATION ("location.json"), the lookup preferences it carries,
// and the memo of the occupied TV channels at that location.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::rf {

inline constexpr const char* LOCATION_FILE = "location.json";

// The eight members with their defaults: zip, lat, lon, radius_km, unit, low_power, country, hd.
Json default_location();
// A copy of LOCATION.
Json location();
// Changes LOCATION in place (the caller holds STORE_LOCK when it saves afterwards).
void update_location(const std::function<void(Json&)>& change);

// Reads the file (each member present replaces the default), then applies the preferences.
void load_location();
// Writes the record through "location.json.tmp" under STORE_LOCK and counts as a show change.
// Throws when the file cannot be written.
void save_location();
// Hands the record's radius_km and low_power to the lookup.
void _apply_tv_prefs();

// The saved latitude/longitude when they are finite numbers.
std::optional<double> location_lat();
std::string location_zip();
// The saved country code, "US" when empty or not text.
std::string location_country();
bool location_hd();

// Occupied channels at the saved location, memoised on (lat, lon, zip, radius_km, low_power);
// empty without a location or on a failed lookup.
std::vector<int> occupied_tv_channels();
void clear_tv_memo();

// Show-file hooks: the whole record for export; import takes only zip, lat, lon and hd
// (those present), clears the memo and saves (a failure is logged).
Json export_location();
void import_location(const Json& show_location);

// A JSON value's truth as the record's switches read it (null, false, 0 and "" are false).
bool truthy(const Json& v);
// A JSON number, or a text that reads fully as a finite number.
std::optional<double> json_number(const Json& v);

void reset_location_for_tests();

}  // namespace tess::rf
