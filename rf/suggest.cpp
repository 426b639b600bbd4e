// The engine marks every forbidden grid cell in one bitmap (rule_grid.h) and then walks the
// windows once.
#include "rf/suggest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "rf/rule_grid.h"

namespace tess::rf {

std::vector<Range> tunable_range_hz(std::string_view model, Hz current_hz, std::string_view code) {
  const Country& c = country_for(code);
  if (const Band* b = band_for(model, current_hz, code)) return intersect_ranges(b->ranges(), c.legal);
  if (current_hz != 0) {
    // Far beyond radio the window meets no legal range; skip the arithmetic that would overflow.
    if (current_hz > MAX_RF_HZ || current_hz < -MAX_RF_HZ) return {};
    const Range around[] = {{current_hz - 30 * MHZ, current_hz + 30 * MHZ}};
    return intersect_ranges(around, c.legal);
  }
  return {c.legal.begin(), c.legal.end()};
}

namespace {

std::vector<Range> autonomous_windows(const Country& c) {
  if (c.open()) return {c.legal.begin(), c.legal.end()};
  return intersect_ranges(c.exempt, c.legal);
}

constexpr double UNMEASURED_DBM = -120.0;

struct Ranked {
  double level;
  Hz distance;
  std::uint32_t index;
};
bool ranks_after(const Ranked& a, const Ranked& b) {
  if (a.level != b.level) return a.level > b.level;
  if (a.distance != b.distance) return a.distance > b.distance;
  return a.index > b.index;
}

}  // namespace

std::vector<Range> legal_ranges_hz(std::string_view model, Hz current_hz, std::span<const int> occupied_channels,
                                   std::string_view code) {
  const Country& c = country_for(code);
  const std::vector<Range> tunable = tunable_range_hz(model, current_hz, code);
  const std::vector<Range> autonomous = autonomous_windows(c);
  std::vector<Range> w = intersect_ranges(tunable, autonomous);
  if (c.code == "US") w = subtract_holes(std::move(w), ILLEGAL_HZ);
  if (c.has_us_tv()) {
    std::vector<Range> holes;
    holes.reserve(occupied_channels.size());
    for (int ch : occupied_channels) holes.push_back(uhf_channel_edges_hz(ch));
    w = subtract_holes(std::move(w), holes);
  }
  return w;
}

Plan plan_for(const Band* band, bool hd) {
  Plan plan;
  if (band != nullptr) {
    plan.step = band->step;
    plan.spacing = band->sp.ch_ch;
    plan.sp = band->sp;
  } else {
    plan.step = STEP_HZ;
    plan.spacing = DEFAULT_SPACING_HZ;
    plan.sp = SpacingProfile{};
    plan.sp.t2o3 = 250000;
  }
  plan.hd = hd;
  if (hd) plan.spacing = std::max(plan.step, plan.spacing / HD_SPACING_FACTOR);
  return plan;
}

std::vector<Suggestion> suggest_in_windows(const Plan& plan, std::span<const Range> windows, Hz current_hz,
                                           std::span<const Hz> in_use_hz, std::span<const int> occupied_channels,
                                           const ScanFn& scan, int n) {
  std::vector<Suggestion> picks;
  if (windows.empty() || n <= 0 || plan.step <= 0) return picks;
  if (current_hz > MAX_RF_HZ || current_hz < -MAX_RF_HZ) return picks;
  Hz band_lo = windows.front().lo, band_hi = windows.front().hi;
  for (const Range& w : windows) {
    band_lo = std::min(band_lo, w.lo);
    band_hi = std::max(band_hi, w.hi);
  }
  // Per-thread scratch: the engine stays a pure function, but repeated calls reuse their buffers.
  struct Scratch {
    std::vector<std::uint8_t> cells;
    std::vector<Hz> kept;
    std::vector<unsigned __int128> keys, block_min;
  };
  thread_local Scratch scratch;
  Grid grid(band_lo, band_hi, plan.step, scratch.cells);
  if (grid.empty()) return picks;

  mark_rules(grid, plan, band_lo, band_hi, current_hz, in_use_hz, occupied_channels);

  // Windows in ascending order without shared cells (what legal_ranges_hz gives) let the
  // unmeasured case walk outward from the current frequency instead of ranking everything.
  bool ascending = true;
  for (std::size_t i = 1; i < windows.size(); ++i)
    ascending = ascending && ceil_div(windows[i].lo, plan.step) > floor_div(windows[i - 1].hi, plan.step);
  auto take = [&](Hz c) {
    picks.push_back({c, mhz3(c)});
    // A cell within spacing of a pick would be refused by the greedy test, so it simply becomes forbidden.
    grid.mark(c - plan.spacing + 1, c + plan.spacing - 1);
  };
  const auto want = static_cast<std::size_t>(n);

  if (!scan && ascending) {
    // Cells between windows are no candidates.
    Hz from = grid.k0();
    for (const Range& w : windows) {
      grid.mark_cells(from, ceil_div(w.lo, plan.step) - 1);
      from = floor_div(w.hi, plan.step) + 1;
    }
    grid.mark_cells(from, grid.k1());
    // Every level is the same, so rank by distance; equal distances take the lower cell first.
    Hz down = current_hz != 0 ? floor_div(current_hz, plan.step) : grid.k0() - 1;
    Hz up = down + 1;
    down = std::min(down, grid.k1());
    up = std::max(up, grid.k0());
    auto next_down = [&] {
      while (down >= grid.k0() && (down > grid.k1() || grid.forbidden(down))) --down;
    };
    auto next_up = [&] {
      while (up <= grid.k1() && (up < grid.k0() || grid.forbidden(up))) ++up;
    };
    while (picks.size() < want) {
      next_down();
      next_up();
      const bool has_down = down >= grid.k0(), has_up = up <= grid.k1();
      if (!has_down && !has_up) break;
      bool pick_down = has_down;
      if (has_down && has_up) pick_down = current_hz - down * plan.step <= up * plan.step - current_hz;
      if (pick_down)
        take((down--) * plan.step);
      else
        take((up++) * plan.step);
    }
    return picks;
  }

  auto level_at = [&](Hz c) {
    double level = UNMEASURED_DBM;
    if (scan) {
      // NaN has no rank; it counts as unmeasured like a missing reading.
      if (const std::optional<double> v = scan(c); v && !std::isnan(*v)) level = *v;
    }
    return level == 0 ? 0.0 : level;  // -0.0 ranks equal to 0.0
  };
  auto distance = [&](Hz c) -> Hz { return current_hz != 0 ? (c > current_hz ? c - current_hz : current_hz - c) : 0; };
  const Hz far = std::max(band_hi - current_hz, current_hz - band_lo);
  constexpr int INDEX_BITS = 20;
  const bool packable = grid.k1() - grid.k0() < (Hz{1} << INDEX_BITS) && (current_hz == 0 || far < (Hz{1} << 43));

  if (!ascending || !packable) {
    // Rare (only direct callers pass such windows): rank everything, pick greedily.
    // Overlapping windows may offer a cell twice; the greedy test then refuses the second.
    std::vector<Hz> kept;
    std::vector<Ranked> items;
    for (const Range& w : windows) {
      const Hz ka = std::max(ceil_div(w.lo, plan.step), grid.k0()),
               kb = std::min(floor_div(w.hi, plan.step), grid.k1());
      for (Hz k = ka; k <= kb; ++k)
        if (!grid.forbidden(k)) {
          const Hz c = k * plan.step;
          items.push_back({level_at(c), distance(c), static_cast<std::uint32_t>(kept.size())});
          kept.push_back(c);
        }
    }
    std::make_heap(items.begin(), items.end(), ranks_after);
    while (!items.empty() && picks.size() < want) {
      std::pop_heap(items.begin(), items.end(), ranks_after);
      const Hz c = kept[items.back().index];
      items.pop_back();
      if (!grid.forbidden(c / plan.step)) take(c);
    }
    return picks;
  }

  // Greedy picking in ranked order equals taking, n times, the best candidate not yet within
  // spacing of a pick: every candidate ranked before the last pick was either taken or blocked.
  // Each rank (level, distance, index) is packed into one 128-bit integer; the candidates
  // (ascending in frequency) sit in blocks with a known minimum, and a pick blocks one
  // contiguous run of candidates, so only the blocks it touches are recomputed.
  using Key = unsigned __int128;
  auto ordered = [](double d) {
    const auto u = std::bit_cast<std::uint64_t>(d);
    return (u >> 63) != 0 ? ~u : (u | (std::uint64_t{1} << 63));
  };
  std::vector<Hz>& kept = scratch.kept;
  std::vector<Key>& keys = scratch.keys;
  kept.clear();
  keys.clear();
  for (const Range& w : windows) {
    const Hz ka = std::max(ceil_div(w.lo, plan.step), grid.k0()), kb = std::min(floor_div(w.hi, plan.step), grid.k1());
    for (Hz k = ka; k <= kb; ++k)
      if (!grid.forbidden(k)) {
        const Hz c = k * plan.step;
        const auto low = (static_cast<std::uint64_t>(distance(c)) << INDEX_BITS) | kept.size();
        keys.push_back((static_cast<Key>(ordered(level_at(c))) << 64) | low);
        kept.push_back(c);
      }
  }
  if (kept.empty()) return picks;
  const Key NONE = ~Key{0};
  constexpr std::size_t BLOCK = 64;
  std::vector<Key>& block_min = scratch.block_min;
  block_min.assign((keys.size() + BLOCK - 1) / BLOCK, NONE);
  auto refresh = [&](std::size_t b) {
    Key m = NONE;
    for (std::size_t i = b * BLOCK, e = std::min(keys.size(), i + BLOCK); i < e; ++i) m = std::min(m, keys[i]);
    block_min[b] = m;
  };
  for (std::size_t b = 0; b < block_min.size(); ++b) refresh(b);
  const std::uint64_t index_mask = (std::uint64_t{1} << INDEX_BITS) - 1;
  while (picks.size() < want) {
    const Key top = *std::min_element(block_min.begin(), block_min.end());
    if (top == NONE) break;
    const auto best = static_cast<std::size_t>(static_cast<std::uint64_t>(top) & index_mask);
    const Hz c = kept[best];
    take(c);
    std::size_t lo = best, hi = best + 1;
    if (plan.spacing > 0) {
      lo = static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), c - plan.spacing + 1) - kept.begin());
      hi = static_cast<std::size_t>(std::upper_bound(kept.begin(), kept.end(), c + plan.spacing - 1) - kept.begin());
    }
    std::fill(keys.begin() + static_cast<std::ptrdiff_t>(lo), keys.begin() + static_cast<std::ptrdiff_t>(hi), NONE);
    for (std::size_t b = lo / BLOCK; b <= (hi - 1) / BLOCK; ++b) refresh(b);
  }
  return picks;
}

std::vector<Suggestion> suggest_frequencies(std::string_view model, Hz current_hz, std::span<const Hz> in_use_hz,
                                            std::span<const int> occupied_channels, const ScanFn& scan, int n,
                                            std::string_view code, bool hd) {
  const Plan plan = plan_for(band_for(model, current_hz, code), hd);
  const std::vector<Range> windows = legal_ranges_hz(model, current_hz, occupied_channels, code);
  return suggest_in_windows(plan, windows, current_hz, in_use_hz, occupied_channels, scan, n);
}

}  // namespace tess::rf
