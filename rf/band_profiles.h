// The constant RF tables (countries, series band plans, model prefixes) and the lookups over them.
// The tables are compiled in and read-only; every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "rf/freq_plan.h"

namespace tess::rf {

// Guard distances of a compatibility profile; 0 means the check is not made.
struct SpacingProfile {
  Hz ch_ch = 0;  // "ch_ch"
  Hz t2o3 = 0;   // "2t3o"
  Hz t2o5 = 0;   // "2t5o"
  Hz t2o7 = 0;   // "2t7o"
  Hz t2o9 = 0;   // "2t9o"
  Hz t3o3 = 0;   // "3t3o"
  friend bool operator==(const SpacingProfile&, const SpacingProfile&) = default;
};
// The six keys, in profile order; value_of(sp, i) gives the i-th value.
inline constexpr std::array<std::string_view, 6> SPACING_KEYS{"ch_ch", "2t3o", "2t5o", "2t7o", "2t9o", "3t3o"};
Hz value_of(const SpacingProfile& sp, std::size_t i);

struct Band {
  static constexpr std::size_t MAX_RANGES = 5;
  std::string_view band;  // as printed on the unit ("G55", "R4-9")
  std::array<Range, MAX_RANGES> range_buf{};
  std::size_t range_count = 0;
  Hz step = 0;      // tunable frequencies are multiples of it (grid from 0 Hz)
  bool us = false;  // some range overlaps 470-608 MHz
  SpacingProfile sp;

  std::span<const Range> ranges() const { return {range_buf.data(), range_count}; }
  Hz first_lo() const { return range_buf[0].lo; }
  Hz last_hi() const { return range_buf[range_count - 1].hi; }
};

struct Series {
  std::string_view key;     // "Shure/ULXD"
  std::string_view filter;  // "tracking", "fixed" or "switching"
  Hz filt_off_hz = 0;
  std::span<const Band> bands;  // ascending by first lower edge; order breaks band_for ties
};

struct Country {
  std::string_view code;   // "US"
  std::string_view name;   // "United States"
  std::string_view model;  // "open" or "licensed"
  std::string_view tv;     // "us", or empty for null (no TV data for the country)
  std::span<const Range> legal;
  std::span<const Range> exempt;  // licensed countries only; empty otherwise
  bool open() const { return model == "open"; }
  bool has_us_tv() const { return tv == "us"; }
};

struct ModelPrefix {
  std::string_view prefix;
  std::string_view series;
};

// The tables, in their defined order.
extern const std::span<const Country> COUNTRIES;      // 6 rows: US CA AU GB EU JP
extern const std::span<const Series> SERIES;          // 11 series
extern const std::span<const ModelPrefix> MODEL_MAP;  // 18 prefixes

// Membership in COUNTRIES (exact, case-sensitive).
bool is_country_code(std::string_view code);
// The country record; any code that is not a key (empty included) yields "US".
const Country& country_for(std::string_view code);
// The series record for a key, or nullptr.
const Series* find_series(std::string_view key);

// Model text -> series key by the longest MODEL_MAP prefix (after upper-casing, dropping "-" and
// blanks, and a leading "SENNHEISER" then "SHURE"); nullopt when none matches.
std::optional<std::string_view> series_key(std::string_view model);
// Same as series_key; callers use it to tell profiled models and for display.
std::optional<std::string_view> family_of(std::string_view model);

struct CountryInfo {
  std::string country;  // the code when it is a key, else "US"
  std::string name;
  std::string model;              // "open" / "licensed"
  bool coordinate = false;        // model == "open"
  std::optional<std::string> tv;  // "us" or null
};
CountryInfo country_info(std::string_view code);
// {"country", "name", "model", "coordinate", "tv"} in that order, for replies.
Json country_info_json(std::string_view code);

// Overview sweep window: min lo .. max hi of the legal ranges below 1 GHz,
// or CORE_LO_HZ..CORE_HI_HZ when none.
Range scan_band(std::string_view code);

// The narrowest country-legal band of the model's series containing hz (earlier band wins ties);
// nullptr without a series, for hz == 0 or when no band contains it.
const Band* band_for(std::string_view model, Hz hz, std::string_view code);

}  // namespace tess::rf
