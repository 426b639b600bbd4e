/*
 * Forwards the status payload's questions to the location, country, TV lookup and backup code,
 * holding no state of its own and handing back their results unchanged.
 */
#include "rf/status_keys.h"

#include <nlohmann/json.hpp>

#include "rf/backups.h"
#include "rf/band_profiles.h"
#include "rf/freq_plan.h"
#include "rf/location.h"
#include "rf/rf_status.h"
#include "rf/tv_lookup.h"

namespace tess::rf::status_keys {

Json location_record() { return rf::location(); }
bool location_hd() { return rf::location_hd(); }
std::string country_code() { return rf::location_country(); }
Json country_info() { return rf::country_info_json(rf::location_country()); }
bool tv_available() { return rf::available(); }
std::vector<int> occupied_tv_channels() { return rf::occupied_tv_channels(); }
std::vector<double> backup_mhz() { return rf::backups(); }
std::optional<int> tv_channel_of(long long hz) { return rf::channel_for_hz(hz); }

Json backup_risks(const std::vector<int>& occupied, const Json& readings,
                  const std::function<std::optional<double>(long long)>& level_at, double backup_dbm) {
  // fn stays empty when level_at is empty. Wrapping an empty function in the lambda would make fn
  // test as set, then throw std::bad_function_call when called.
  LevelFn fn;
  if (level_at) fn = [level_at](Hz hz) { return level_at(hz); };
  return rf::backup_risk_entries(occupied, readings, fn, backup_dbm);
}

}  // namespace tess::rf::status_keys
