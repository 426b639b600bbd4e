// Each rule becomes a closed interval of candidate frequencies, solved exactly in integers:
// a product p*c - q*e within g of a carrier f is c in [(f - g + q*e) / p, (f + g + q*e) / p],
// clipped so the product stays inside band_lo..band_hi. That costs O(pairs * carriers) interval
// marks per call instead of O(candidates * pairs) product searches.
#include "rf/rule_grid.h"

#include <algorithm>
#include <cstring>

namespace tess::rf {

namespace {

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

}  // namespace

void mark_rules(Grid& grid, const Plan& plan, Hz band_lo, Hz band_hi, Hz current_hz, std::span<const Hz> in_use_hz,
                std::span<const int> occupied_channels, RuleStage upto) {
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
  if (upto == RuleStage::tv_edge) return;
  for (Hz e : carriers) grid.mark(e - plan.spacing + 1, e + plan.spacing - 1);

  if (!plan.hd && upto != RuleStage::spacing) {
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
    const Hz g3 = upto == RuleStage::three_tx ? plan.sp.t3o3 : 0;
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
}

}  // namespace tess::rf
