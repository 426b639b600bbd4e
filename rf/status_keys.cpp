#include "rf/status_keys.h"

#include <nlohmann/json.hpp>

namespace tess::rf::status_keys {

Json location_record() { return Json::object(); }
bool location_hd() { return false; }
std::string country_code() { return "US"; }
Json country_info() {
  return Json{{"country", "US"}, {"name", "United States"}, {"model", "open"}, {"coordinate", true}, {"tv", "us"}};
}
bool tv_available() { return false; }
std::vector<int> occupied_tv_channels() { return {}; }
std::vector<double> backup_mhz() { return {}; }

std::optional<int> tv_channel_of(long long hz) {
  constexpr long long LOW = 470000000, WIDTH = 6000000;
  if (hz < LOW) return std::nullopt;
  const long long ch = 14 + (hz - LOW) / WIDTH;
  if (ch > 36) return std::nullopt;
  return static_cast<int>(ch);
}

}  // namespace tess::rf::status_keys
