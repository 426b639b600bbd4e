// The engine marks every forbidden grid cell in one bitmap and then walks the windows once.
// Each rule becomes a closed interval of candidate frequencies, solved exactly in integers:
// a product p*c - q*e within g of a carrier f is c in [(f - g + q*e) / p, (f + g + q*e) / p],
// clipped so the product stays inside band_lo..band_hi. That costs O(pairs * carriers) interval
// marks per call instead of O(candidates * pairs) product searches.
#include "rf/suggest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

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
  // cells is caller-owned scratch, reused across calls so a call touches no fresh pages.
  Grid(Hz lo, Hz hi, Hz step, std::vector<std::uint8_t>& cells)
      : step_(step), k0_(ceil_div(lo, step)), k1_(floor_div(hi, step)), cells_(cells) {
    cells_.clear();
    if (k1_ >= k0_) cells_.resize(static_cast<std::size_t>(k1_ - k0_ + 1), 0);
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
  std::vector<std::uint8_t>& cells_;
};

// Carriers f of sorted `fs` that can be within g of a value in [lo, hi].
std::pair<std::size_t, std::size_t> near(const std::vector<Hz>& fs, Hz lo, Hz hi, Hz g) {
  const auto a = std::lower_bound(fs.begin(), fs.end(), lo - g);
  const auto b = std::upper_bound(a, fs.end(), hi + g);
  return {static_cast<std::size_t>(a - fs.begin()), static_cast<std::size_t>(b - fs.begin())};
}

// dst[i] |= src[i + off] wherever both exist, eight cells at a time.
void or_shifted(std::uint8_t* __restrict dst, Hz n, const std::uint8_t* __restrict src, Hz src_n, Hz off) {
  Hz i = std::max<Hz>(0, -off);
  const Hz b = std::min(n, src_n - off);
  for (; i + 8 <= b; i += 8) {
    std::uint64_t d, v;
    std::memcpy(&d, dst + i, 8);
    std::memcpy(&v, src + i + off, 8);
    d |= v;
    std::memcpy(dst + i, &d, 8);
  }
  for (; i < b; ++i) dst[i] |= src[i + off];
}

// The three-transmitter rules as shifts of cell sets, for other carriers that all sit on the grid.
// Per candidate: c + d near a carrier for every difference d of two others, a + b - c near a
// carrier for every sum s: forbidden |= T shifted by d, and |= T mirrored and shifted by s, where
// T holds the product cells within the guard of a carrier. Existing products s - v (v a third
// carrier) come from the mirrored carrier set shifted by s. Enumerating v over all others also
// yields s - a = b for the pair's own members; those land within the guard of a carrier, which
// the carrier spacing already forbids when the guard is smaller than the spacing, so the union
// is the same. Returns false when these conditions do not hold.
bool three_tx_by_shifts(Grid& grid, Hz band_lo, Hz band_hi, const std::vector<Hz>& others,
                        const std::vector<Hz>& carriers, Hz g3, Hz spacing) {
  const Hz step = grid.step();
  const std::size_t m = others.size();
  // Below a few dozen carriers the direct interval marks cost less than whole-set shifts.
  if (m < 32 || g3 >= spacing) return false;
  for (Hz v : others)
    if (v % step != 0) return false;
  const auto [lo_it, hi_it] = std::minmax_element(others.begin(), others.end());
  if (*hi_it / step - *lo_it / step > (Hz{1} << 20)) return false;  // carriers too far apart for cell sets
  const Hz k0 = grid.k0(), n = grid.k1() - k0 + 1;
  // T: product cells (inside the band) within g3 of a carrier; R: T mirrored.
  std::vector<std::uint8_t> t(static_cast<std::size_t>(n), 0), r(static_cast<std::size_t>(n), 0);
  for (Hz f : carriers) {
    const Hz A = std::max(band_lo, f - g3), B = std::min(band_hi, f + g3);
    if (A > B) continue;
    const Hz a = std::max(ceil_div(A, step), k0) - k0, b = std::min(floor_div(B, step), k0 + n - 1) - k0;
    for (Hz i = a; i <= b; ++i) t[static_cast<std::size_t>(i)] = 1;
  }
  for (Hz i = 0; i < n; ++i) r[static_cast<std::size_t>(n - 1 - i)] = t[static_cast<std::size_t>(i)];
  // Which sums and differences of two others occur, as cell offsets from their smallest value.
  const auto [vmin, vmax] = std::minmax_element(others.begin(), others.end());
  const Hz vlo = *vmin / step, nv = *vmax / step - vlo + 1;
  std::vector<std::uint8_t> has_sum(static_cast<std::size_t>(2 * nv - 1), 0), has_diff(has_sum.size(), 0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) {
      const Hz a = others[i] / step - vlo, b = others[j] / step - vlo;
      has_sum[static_cast<std::size_t>(a + b)] = 1;
      has_diff[static_cast<std::size_t>(a - b + nv - 1)] = 1;
      has_diff[static_cast<std::size_t>(b - a + nv - 1)] = 1;
    }
  std::vector<Hz> sums, diffs;  // in cells
  for (Hz i = 0; i < 2 * nv - 1; ++i) {
    if (has_sum[static_cast<std::size_t>(i)]) sums.push_back(i + 2 * vlo);
    if (has_diff[static_cast<std::size_t>(i)]) diffs.push_back(i - (nv - 1));
  }
  std::vector<std::uint8_t> bad(static_cast<std::size_t>(n), 0);
  for (Hz d : diffs) or_shifted(bad.data(), n, t.data(), n, d);                  // c + d in T
  for (Hz s : sums) or_shifted(bad.data(), n, r.data(), n, n - 1 - s + 2 * k0);  // s - c in T
  // Existing products s - v inside the band, each forbidding the cells within g3 of it.
  std::vector<std::uint8_t> vr(static_cast<std::size_t>(nv), 0), x(static_cast<std::size_t>(n), 0);
  for (Hz v : others) vr[static_cast<std::size_t>(nv - 1 - (v / step - vlo))] = 1;
  for (Hz s : sums) or_shifted(x.data(), n, vr.data(), nv, nv - 1 - s + k0 + vlo);
  const Hz w = g3 / step;
  for (Hz i = 0; i < n; ++i) {
    if (bad[static_cast<std::size_t>(i)]) grid.mark_cells(k0 + i, k0 + i);
    if (x[static_cast<std::size_t>(i)]) grid.mark_cells(k0 + i - w, k0 + i + w);
  }
  return true;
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
  // Per-thread scratch: the engine stays a pure function, but repeated calls reuse their buffers.
  struct Scratch {
    std::vector<std::uint8_t> cells;
    std::vector<Hz> kept;
    std::vector<unsigned __int128> keys, block_min;
  };
  thread_local Scratch scratch;
  Grid grid(band_lo, band_hi, plan.step, scratch.cells);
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
    const bool g3_done = g3 != 0 && three_tx_by_shifts(grid, band_lo, band_hi, others, carriers, g3, plan.spacing);
    if (g3 != 0 && !g3_done) {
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
    if (g3 != 0 && !g3_done) {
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
      const Hz ka = std::max(ceil_div(w.lo, plan.step), grid.k0()), kb = std::min(floor_div(w.hi, plan.step), grid.k1());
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
