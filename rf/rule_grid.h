// The engine's rules on their own: the cells of the tuning grid a carrier may not take next to
// the others. The per-channel engine and the whole-show planner both mark through here, so a
// plan and a suggestion can never disagree on what is clear.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "rf/suggest.h"

namespace tess::rf {

inline Hz floor_div(Hz a, Hz b) {
  return a / b - ((a % b != 0) && (a < 0));
}
inline Hz ceil_div(Hz a, Hz b) {
  return a / b + ((a % b != 0) && (a > 0));
}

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

// The two-transmitter orders: p * a - q * b with the guard of the profile's key.
struct TwoTxOrder {
  Hz p, q;
  Hz SpacingProfile::*guard;
};
inline constexpr TwoTxOrder TWO_TX_ORDERS[] = {
    {2, 1, &SpacingProfile::t2o3},
    {3, 2, &SpacingProfile::t2o5},
    {4, 3, &SpacingProfile::t2o7},
    {5, 4, &SpacingProfile::t2o9},
};

// How far mark_rules goes; each stage adds to the ones before it. The planner names the rule
// that stopped a channel by the first stage that leaves it no cell.
enum class RuleStage { tv_edge, spacing, two_tx, three_tx };

// Marks every cell of grid that a carrier may not take beside current_hz and in_use (zeros,
// current_hz itself and frequencies beyond MAX_RF_HZ are no carriers); intermodulation
// products count only inside band_lo..band_hi. The grid must span band_lo..band_hi.
void mark_rules(Grid& grid, const Plan& plan, Hz band_lo, Hz band_hi, Hz current_hz, std::span<const Hz> in_use_hz,
                std::span<const int> occupied_channels, RuleStage upto = RuleStage::three_tx);

}  // namespace tess::rf
