/*
 * Turns TV channel numbers, MHz text and whole hertz into one another, and cuts and overlaps
 * frequency ranges. The functions keep no state, so they can be called in any order.
 */
#include "rf/freq_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tess::rf {

Range uhf_channel_edges_hz(int ch) {
  // Channel 22 gives 470 + 8 * 6 = 518 MHz.
  const Hz lo = (470 + (static_cast<Hz>(ch) - 14) * 6) * MHZ;
  return {lo, lo + 6 * MHZ};
}

std::optional<int> channel_for_hz(Hz hz) {
  if (hz < CORE_LO_HZ || hz >= CORE_HI_HZ) return std::nullopt;
  return static_cast<int>(14 + (hz - CORE_LO_HZ) / (6 * MHZ));
}

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

Hz _freq_hz(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  std::size_t j = i;
  while (j < text.size() && !is_blank(text[j])) ++j;
  std::string_view tok = text.substr(i, j - i);
  if (!tok.empty() && tok.front() == '+') {
    // std::from_chars takes no leading plus, so it is dropped here; a second sign is refused, or
    // "+-5" would read as -5.
    tok.remove_prefix(1);
    if (!tok.empty() && (tok.front() == '-' || tok.front() == '+')) return 0;
  }
  if (tok.empty()) return 0;
  double mhz = 0;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), mhz);
  if (ec != std::errc() || end != tok.data() + tok.size() || !std::isfinite(mhz)) return 0;
  // Half-way hertz round to even, like the rest of the system's rounding of numbers.
  const double hz = std::nearbyint(mhz * static_cast<double>(MHZ));
  // Checked before the cast, since converting a double that does not fit the integer is undefined.
  // Negative values within the bound pass.
  if (!(std::fabs(hz) <= static_cast<double>(MAX_RF_HZ))) return 0;
  return static_cast<Hz>(hz);
}

std::string freq_text(Hz hz) {
  if (hz <= 0) return "---.--- MHz";
  const Hz khz = (hz + 500) / 1000;  // whole kHz, half-way up
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%03lld MHz", static_cast<long long>(khz / 1000),
                static_cast<long long>(khz % 1000));
  return buf;
}

double mhz3(Hz hz) {
  // An exact half goes to the even kHz here: 500000500 gives 500.0, while freq_text rounds it up
  // to 500.001.
  return std::nearbyint(static_cast<double>(hz) / 1000.0) / 1000.0;
}

std::vector<Range> intersect_ranges(std::span<const Range> ranges, std::span<const Range> windows) {
  std::vector<Range> out;
  for (const Range& r : ranges)
    for (const Range& w : windows) {
      const Hz lo = std::max(r.lo, w.lo), hi = std::min(r.hi, w.hi);
      if (hi > lo) out.push_back({lo, hi});
    }
  return out;
}

std::vector<Range> subtract_holes(std::vector<Range> ranges, std::span<const Range> holes) {
  std::vector<Range> next;
  for (const Range& h : holes) {
    next.clear();
    for (const Range& r : ranges) {
      if (h.hi <= r.lo || h.lo >= r.hi) {
        next.push_back(r);
        continue;
      }
      // A hole inside a range leaves both pieces: {470, 608} less {518, 524} becomes {470, 518}
      // and {524, 608}.
      if (h.lo > r.lo) next.push_back({r.lo, h.lo});
      if (r.hi > h.hi) next.push_back({h.hi, r.hi});
    }
    // The next hole must cut what this one left, so the result becomes the input.
    ranges.swap(next);
  }
  return ranges;
}

}  // namespace tess::rf
