// Frequency plumbing shared across the RF code: constants, the US UHF TV channel plan,
// the frequency text of channel records, and the range arithmetic the windows are built from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::rf {

// RF frequencies are whole hertz everywhere inside the system.
using Hz = std::int64_t;

// A closed range: lo and hi both belong to it.
struct Range {
  Hz lo = 0;
  Hz hi = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

inline constexpr Hz STEP_HZ = 25000;
inline constexpr Hz MHZ = 1000000;
inline constexpr Hz CORE_LO_HZ = 470000000;
inline constexpr Hz CORE_HI_HZ = 608000000;
// US 600 MHz exclusions, subtracted in this order.
inline constexpr std::array<Range, 5> ILLEGAL_HZ{{
    {608000000, 614000000},
    {614000000, 617000000},
    {617000000, 652000000},
    {652000000, 653000000},
    {663000000, 698000000},
}};
inline constexpr Hz DEFAULT_SPACING_HZ = 400000;
inline constexpr Hz HD_SPACING_FACTOR = 3;

// Frequencies beyond this are not radio and would overflow the intermodulation
// arithmetic (5a - 4b); _freq_hz reads them as 0 and the engine ignores such carriers.
inline constexpr Hz MAX_RF_HZ = 10'000'000'000'000;  // 10 THz

// US UHF TV channel ch: lo = (470 + (ch - 14) * 6) MHz, hi = lo + 6 MHz.
Range uhf_channel_edges_hz(int ch);
// 14..36, or nullopt outside [CORE_LO_HZ, CORE_HI_HZ); a channel owns its lower edge only.
std::optional<int> channel_for_hz(Hz hz);

// "507.150 MHz" -> 507150000: first blank-separated token read as MHz, rounded to the
// nearest hertz. Empty, "N/A", "---.--- MHz" and anything unreadable give 0.
Hz _freq_hz(std::string_view text);
// The frequency text of a channel record and the key of the monitor's readings:
// MHz with three decimals, a blank and "MHz" ("512.100 MHz"); "---.--- MHz" for hz <= 0.
std::string freq_text(Hz hz);
// hz in MHz rounded to 3 decimals (500375000 -> 500.375), for `mhz`-style members.
double mhz3(Hz hz);

// For each range in order and each window in order, the non-empty overlap
// (max lo .. min hi with min hi > max lo).
std::vector<Range> intersect_ranges(std::span<const Range> ranges, std::span<const Range> windows);
// Each hole in turn splits every range it overlaps into the piece below and the piece above;
// untouched ranges stay, zero-length pieces go. Order is kept.
std::vector<Range> subtract_holes(std::vector<Range> ranges, std::span<const Range> holes);

}  // namespace tess::rf
