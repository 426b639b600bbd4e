// Clear-frequency suggestions for one channel: a pure function of its arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rf/band_profiles.h"
#include "rf/freq_plan.h"

namespace tess::rf {

// Measured level in dBm at a frequency, or nullopt when unknown (the monitor's level_at).
// Called once per surviving candidate; it must not call back into the engine. NaN counts as unknown.
using ScanFn = std::function<std::optional<double>(Hz)>;

struct Suggestion {
  Hz hz = 0;
  double mhz = 0;  // hz in MHz rounded to 3 decimals
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// What a unit can retune within, clamped to the country's legal ranges.
std::vector<Range> tunable_range_hz(std::string_view model, Hz current_hz, std::string_view code);
// The windows a suggestion may lie in: tunable range, autonomous windows, US exclusions,
// and (TV countries) the occupied TV channels subtracted.
std::vector<Range> legal_ranges_hz(std::string_view model, Hz current_hz, std::span<const int> occupied_channels,
                                   std::string_view code);

// Up to n suggestions, best first.
std::vector<Suggestion> suggest_frequencies(std::string_view model, Hz current_hz, std::span<const Hz> in_use_hz = {},
                                            std::span<const int> occupied_channels = {}, const ScanFn& scan = {},
                                            int n = 6, std::string_view code = "US", bool hd = false);

// The rules the engine applies once windows are known. plan_for picks the band's profile or
// the generic plan and applies High Density; suggest_in_windows runs candidates, tests, ranking
// and the greedy pick. Exposed so tests can drive profiles the tables do not contain.
struct Plan {
  Hz step = STEP_HZ;
  Hz spacing = DEFAULT_SPACING_HZ;  // carrier spacing, after the High Density reduction
  SpacingProfile sp;                // guards; ch_ch is not read here (spacing is)
  bool hd = false;                  // High Density: no intermodulation tests
};
Plan plan_for(const Band* band, bool hd);
std::vector<Suggestion> suggest_in_windows(const Plan& plan, std::span<const Range> windows, Hz current_hz,
                                           std::span<const Hz> in_use_hz, std::span<const int> occupied_channels,
                                           const ScanFn& scan, int n);

}  // namespace tess::rf
