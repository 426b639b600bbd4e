// What the status payload takes from the RF coordination module: location, country, TV
// stations and the backup frequencies with their risk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::rf::status_keys {

// The saved location and TV preferences as the host sees them; {} when none is saved.
Json location_record();
// The saved location's high-density flag.
bool location_hd();
// The saved country code, "US" when none.
std::string country_code();
// The band information of the saved country for the dashboard.
Json country_info();
// TV station data is present.
bool tv_available();
// Occupied TV channels at the saved location; none without a location.
std::vector<int> occupied_tv_channels();
// The saved backup frequencies in MHz, in saved order.
std::vector<double> backup_mhz();
// US UHF plan: channels 14 to 36, 6 MHz wide from 470 MHz, each owning its lower edge.
std::optional<int> tv_channel_of(long long hz);
// One risk entry per backup (mhz, risk, why, dbm, tv_channel); readings are the monitor's by
// frequency text, level_at its overview level (empty without a monitor).
Json backup_risks(const std::vector<int>& occupied, const Json& readings,
                  const std::function<std::optional<double>(long long)>& level_at, double backup_dbm);

}  // namespace tess::rf::status_keys
