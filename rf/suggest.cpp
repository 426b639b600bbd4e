// The engine marks every forbidden grid cell in one bitmap and then walks the windows once.
// Each rule becomes a closed interval of candidate frequencies, solved exactly in integers:
// a product p*c - q*e within g of a carrier f is c in [(f - g + q*e) / p, (f + g + q*e) / p],
// clipped so the product stays inside band_lo..band_hi. That costs O(pairs * carriers) interval
// marks per call instead of O(candidates * pairs) product searches.
#include "rf/suggest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tess::rf {

std::vector<Range> tunable_range_hz(std::string_view model, Hz current_hz, std::string_view code) {
  const Country& c = country_for(code);
  if (const Band* b = band_for(model, current_hz, code)) return intersect_ranges(b->ranges(), c.legal);
  if (current_hz != 0) {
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

Hz floor_div(Hz a, Hz b) { return a / b - ((a % b != 0) && (a < 0)); }
Hz ceil_div(Hz a, Hz b) { return a / b + ((a % b != 0) && (a > 0)); }

struct TwoTxOrder {
  Hz p, q;
  Hz SpacingProfile::*guard;
};
constexpr TwoTxOrder TWO_TX_ORDERS[] = {
    {2, 1, &SpacingProfile::t2o3},
    {3, 2, &SpacingProfile::t2o5},
    {4, 3, &SpacingProfile::t2o7},
    {5, 4, &SpacingProfile::t2o9},
};

constexpr double UNMEASURED_DBM = -120.0;

// Forbidden cells of the grid k * step, k0 <= k <= k1.
class Grid {
 public:
  Grid(Hz lo, Hz hi, Hz step) : step_(step), k0_(ceil_div(lo, step)), k1_(floor_div(hi, step)) {
    if (k1_ >= k0_) cells_.assign(static_cast<std::size_t>(k1_ - k0_ + 1), 0);
  }
  bool empty() const { return cells_.empty(); }
  // Forbid every grid frequency in the closed interval [lo, hi] (Hz).
  void mark(Hz lo, Hz hi) {
    if (hi < lo) return;
    mark_cells(ceil_div(lo, step_), floor_div(hi, step_));
  }
  // Forbid every k with lo <= p * k * step <= hi; the caller passes the interval for p * c.
  void mark_scaled(Hz lo, Hz hi, Hz p) {
    if (hi < lo) return;
    const Hz d = p * step_;
    mark_cells(ceil_div(lo, d), floor_div(hi, d));
  }
  bool forbidden(Hz k) const { return cells_[static_cast<std::size_t>(k - k0_)] != 0; }
  Hz k0() const { return k0_; }
  Hz k1() const { return k1_; }
  Hz step() const { return step_; }
  // Forbid cells a..b (clipped to the grid).
  void mark_cells(Hz a, Hz b) {
    a = std::max(a, k0_);
    b = std::min(b, k1_);
    if (b < a) return;
    std::fill(cells_.begin() + (a - k0_), cells_.begin() + (b - k0_ + 1), std::uint8_t{1});
  }

 private:
  Hz step_, k0_, k1_;
  std::vector<std::uint8_t> cells_;
};

// Carriers f of sorted `fs` that can be within g of a value in [lo, hi].
std::pair<std::size_t, std::size_t> near(const std::vector<Hz>& fs, Hz lo, Hz hi, Hz g) {
  const auto a = std::lower_bound(fs.begin(), fs.end(), lo - g);
  const auto b = std::upper_bound(a, fs.end(), hi + g);
  return {static_cast<std::size_t>(a - fs.begin()), static_cast<std::size_t>(b - fs.begin())};
}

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
  Grid grid(band_lo, band_hi, plan.step);
  if (grid.empty()) return picks;

  std::vector<Hz> others;
  others.reserve(in_use_hz.size());
  for (Hz f : in_use_hz)
    if (f != 0 && f != current_hz && f <= MAX_RF_HZ && f >= -MAX_RF_HZ) others.push_back(f);
  std::vector<Hz> carriers = others;
  if (current_hz != 0) carriers.push_back(current_hz);
  std::sort(carriers.begin(), carriers.end());

  for (int ch : occupied_channels) {
    const Hz edge = uhf_channel_edges_hz(ch).lo;
    grid.mark(edge, edge);
  }
  for (Hz e : carriers) grid.mark(e - plan.spacing + 1, e + plan.spacing - 1);

  if (!plan.hd) {
    const std::size_t m = others.size();
    // Products among the other carriers.
    for (const TwoTxOrder& o : TWO_TX_ORDERS) {
      const Hz g = plan.sp.*o.guard;
      if (g == 0) continue;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j)
          for (Hz x : {o.p * others[i] - o.q * others[j], o.p * others[j] - o.q * others[i]})
            if (x >= band_lo && x <= band_hi) grid.mark(x - g, x + g);
    }
    const Hz g3 = plan.sp.t3o3;
    if (g3 != 0) {
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j)
          for (std::size_t k = j + 1; k < m; ++k) {
            const Hz a = others[i], b = others[j], c = others[k];
            for (Hz x : {a + b - c, a + c - b, b + c - a})
              if (x >= band_lo && x <= band_hi) grid.mark(x - g3, x + g3);
          }
    }
    const Hz c_lo = grid.k0() * plan.step, c_hi = grid.k1() * plan.step;
    // Products of the candidate c with each other carrier e, near any carrier f.
    for (const TwoTxOrder& o : TWO_TX_ORDERS) {
      const Hz g = plan.sp.*o.guard;
      if (g == 0) continue;
      for (Hz e : others) {
        // p*c - q*e in [A, B]  <=>  p*c in [A + q*e, B + q*e]
        auto [a1, b1] = near(carriers, o.p * c_lo - o.q * e, o.p * c_hi - o.q * e, g);
        for (std::size_t t = a1; t < b1; ++t) {
          const Hz A = std::max(band_lo, carriers[t] - g), B = std::min(band_hi, carriers[t] + g);
          if (A <= B) grid.mark_scaled(A + o.q * e, B + o.q * e, o.p);
        }
        // p*e - q*c in [A, B]  <=>  q*c in [p*e - B, p*e - A]
        auto [a2, b2] = near(carriers, o.p * e - o.q * c_hi, o.p * e - o.q * c_lo, g);
        for (std::size_t t = a2; t < b2; ++t) {
          const Hz A = std::max(band_lo, carriers[t] - g), B = std::min(band_hi, carriers[t] + g);
          if (A <= B) grid.mark_scaled(o.p * e - B, o.p * e - A, o.q);
        }
      }
    }
    if (g3 != 0) {
      // Guard window [A, B] around each carrier, clipped to the band, and its grid cells [ka, kb].
      // Shifting by a whole number of cells moves the cells without another division.
      struct Guard {
        Hz A, B, ka, kb;
      };
      std::vector<Guard> guards;
      guards.reserve(carriers.size());
      for (Hz f : carriers) {
        const Hz A = std::max(band_lo, f - g3), B = std::min(band_hi, f + g3);
        guards.push_back({A, B, ceil_div(A, plan.step), floor_div(B, plan.step)});
      }
      const Hz step = plan.step;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
          const Hz a = others[i], b = others[j];
          // c + d near a carrier, for d = a - b and d = b - a: c in [A - d, B - d].
          for (Hz d : {a - b, b - a}) {
            auto [lo, hi] = near(carriers, c_lo + d, c_hi + d, g3);
            if (d % step == 0) {
              const Hz dk = d / step;
              for (std::size_t t = lo; t < hi; ++t)
                if (guards[t].A <= guards[t].B) grid.mark_cells(guards[t].ka - dk, guards[t].kb - dk);
            } else {
              for (std::size_t t = lo; t < hi; ++t)
                if (guards[t].A <= guards[t].B) grid.mark(guards[t].A - d, guards[t].B - d);
            }
          }
          // a + b - c near a carrier: c in [a + b - B, a + b - A].
          const Hz sum = a + b;
          auto [lo, hi] = near(carriers, sum - c_hi, sum - c_lo, g3);
          if (sum % step == 0) {
            const Hz sk = sum / step;
            for (std::size_t t = lo; t < hi; ++t)
              if (guards[t].A <= guards[t].B) grid.mark_cells(sk - guards[t].kb, sk - guards[t].ka);
          } else {
            for (std::size_t t = lo; t < hi; ++t)
              if (guards[t].A <= guards[t].B) grid.mark(sum - guards[t].B, sum - guards[t].A);
          }
        }
    }
  }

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
      if (pick_down) take((down--) * plan.step);
      else take((up++) * plan.step);
    }
    return picks;
  }

  std::vector<Hz> kept;
  for (const Range& w : windows) {
    const Hz ka = std::max(ceil_div(w.lo, plan.step), grid.k0()), kb = std::min(floor_div(w.hi, plan.step), grid.k1());
    for (Hz k = ka; k <= kb; ++k)
      if (!grid.forbidden(k)) kept.push_back(k * plan.step);
  }
  std::vector<Ranked> items;
  items.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    double level = UNMEASURED_DBM;
    if (scan) {
      // NaN has no rank; it counts as unmeasured like a missing reading.
      if (const std::optional<double> v = scan(kept[i]); v && !std::isnan(*v)) level = *v;
    }
    const Hz dist = current_hz != 0 ? (kept[i] > current_hz ? kept[i] - current_hz : current_hz - kept[i]) : 0;
    items.push_back({level, dist, static_cast<std::uint32_t>(i)});
  }
  if (items.empty()) return picks;
  if (!ascending) {
    // Rare (only direct callers pass such windows): rank everything, pick greedily.
    // Overlapping windows may offer a cell twice; the greedy test then refuses the second.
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
  // A tournament tree over the candidates (ascending in frequency) answers "best unblocked"
  // at its root, and a pick blocks one contiguous run of leaves.
  constexpr std::uint32_t NONE = UINT32_MAX;
  std::size_t size = 1;
  while (size < items.size()) size <<= 1;
  std::vector<std::uint32_t> tree(2 * size, NONE);
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    if (a == NONE) return b;
    if (b == NONE) return a;
    return ranks_after(items[a], items[b]) ? b : a;
  };
  for (std::size_t i = 0; i < items.size(); ++i) tree[size + i] = static_cast<std::uint32_t>(i);
  for (std::size_t v = size - 1; v >= 1; --v) tree[v] = better(tree[2 * v], tree[2 * v + 1]);
  while (picks.size() < want && tree[1] != NONE) {
    const std::uint32_t best = tree[1];
    const Hz c = kept[best];
    take(c);
    std::size_t lo = best, hi = best + 1;
    if (plan.spacing > 0) {
      lo = static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), c - plan.spacing + 1) - kept.begin());
      hi = static_cast<std::size_t>(std::upper_bound(kept.begin(), kept.end(), c + plan.spacing - 1) - kept.begin());
    }
    for (std::size_t i = lo; i < hi; ++i) tree[size + i] = NONE;
    for (std::size_t l = (size + lo) >> 1, r = (size + hi - 1) >> 1; l >= 1; l >>= 1, r >>= 1)
      for (std::size_t v = l; v <= r; ++v) tree[v] = better(tree[2 * v], tree[2 * v + 1]);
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
