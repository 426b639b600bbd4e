// The FCC TV Query service: its jurisdictions and the parser of its "|"-separated replies.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tess::rf {

inline constexpr std::array<const char*, 56> STATES = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY", "LA", "ME",
    "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND", "OH", "OK", "OR", "PA",
    "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC", "PR", "VI", "GU", "AS", "MP"};
inline constexpr std::array<const char*, 5> DIGITAL = {"DCA", "DRT", "DTS", "DTV", "LPD"};
inline constexpr std::array<const char*, 2> STATUS_OK = {"LIC", "STA"};

struct TvStation {
  std::string callsign, service;
  int rf_chan = 0;
  double lat = 0, lon = 0, erp_kw = 0;
};

// Collects the stations of many replies, each (call sign, service, channel, lat, lon) once;
// coordinates are kept exact and compared at 6 decimals for the duplicate test.
class TvQueryParser {
 public:
  // Parses one reply body (already UTF-8 clean); returns how many new stations it added.
  size_t add(std::string_view body);
  const std::vector<TvStation>& stations() const { return stations_; }

 private:
  std::vector<TvStation> stations_;
  std::set<std::tuple<std::string, std::string, int, double, double>> seen_;
};

// The stations of one reply, in the order found.
std::vector<TvStation> _parse(std::string_view body);

}  // namespace tess::rf
