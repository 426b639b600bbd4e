// Which UHF TV channels are on air near a point, from the two offline station tables.
// Missing or damaged tables mean "no data", never "no stations".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::rf {

inline constexpr double MI_PER_KM = 0.621371;
inline constexpr double DEFAULT_RADIUS_KM = 50.0 / MI_PER_KM;
inline constexpr double EARTH_RADIUS_KM = 6371.0;
inline constexpr const char* STATIONS_FILE = "tv_stations.csv.gz";
inline constexpr const char* ZIPS_FILE = "zip_centroids.csv.gz";
inline constexpr const char* META_FILE = "meta.json";

// TV_RADIUS_KM, the preference in force.
double tv_radius_km();

// Both tables are present and each loaded with at least one row.
bool available();
// meta.json (override folder first), or an empty object.
Json data_meta();
// The ZIP text stripped and padded with leading zeros to 5 characters.
std::string pad_zip(std::string_view zip);
std::optional<std::pair<double, double>> zip_to_latlon(std::string_view zip);
// Sorted distinct occupied channels 14..36 within TV_RADIUS_KM of the point (or of the ZIP's
// centroid when the point is incomplete); empty without a point.
std::vector<int> active_channels(std::optional<double> lat, std::optional<double> lon,
                                 const std::optional<std::string>& zipcode);
// A finite radius becomes TV_RADIUS_KM clamped to 1..500 km; a given switch becomes
// TV_INCLUDE_LOWPOWER.
void set_tv_prefs(std::optional<double> radius_km, std::optional<bool> include_lowpower);
// The override folder becomes <data folder>/tvdata; the cache is reset.
void set_override_dir(const std::filesystem::path& data_folder);
// Forgets both loaded tables; the next lookup reads the files again.
void reset_cache();
// Great-circle distance in km (haversine, Earth radius 6371.0 km).
double _haversine_km(double lat1, double lon1, double lat2, double lon2);

// Whether a service counts as on air under the low-power switch.
bool service_counts(std::string_view service, bool include_lowpower);

// Back to the start-up values: default radius, low power off, no override folder, no tables.
void reset_tv_lookup_for_tests();

}  // namespace tess::rf
