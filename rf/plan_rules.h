// The engine's rules between two particular carriers: whether adding one carrier breaks another
// that is judged by its own band's rules. The planner needs this because channels of different
// series judge the same carriers by different guards and bands: a frequency free on its own grid
// may still land a product in the guard of a channel of another series.
#pragma once

#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "rf/suggest.h"

namespace tess::rf {

// The rules one carrier is judged by: its plan, and the band its products count in.
struct CarrierRules {
  Plan plan;
  Hz band_lo = 0, band_hi = 0;
  friend bool operator==(const CarrierRules& a, const CarrierRules& b) {
    return a.plan.step == b.plan.step && a.plan.spacing == b.plan.spacing && a.plan.sp == b.plan.sp &&
           a.plan.hd == b.plan.hd && a.band_lo == b.band_lo && a.band_hi == b.band_hi;
  }
};

// What broke: nothing, carrier spacing, a two-transmitter or a three-transmitter product.
enum class Clash { none = 0, spacing = 1, two_tx = 2, three_tx = 3 };

// The carriers of a plan by id, sorted by frequency; with `pairs`, also every pair's sum and
// difference, which the three-transmitter checks search.
class CarrierSet {
 public:
  explicit CarrierSet(bool pairs) : pairs_(pairs) {}
  struct Entry {
    Hz hz;
    int id;
  };
  struct Pair {
    Hz a, b;  // a >= b
    int a_id, b_id;
  };
  void add(int id, Hz hz);
  void remove(int id);
  bool has(int id) const { return where_.count(id) != 0; }
  const std::vector<Entry>& sorted() const { return sorted_; }
  std::vector<Hz> frequencies() const;
  // Carriers with lo <= hz <= hi.
  std::span<const Entry> within(Hz lo, Hz hi) const;
  bool pairs() const { return pairs_; }
  const std::multimap<Hz, Pair>& sums() const { return sums_; }
  const std::multimap<Hz, Pair>& diffs() const { return diffs_; }  // keyed by a - b

 private:
  bool pairs_;
  std::vector<Entry> sorted_;
  std::unordered_map<int, Hz> where_;
  std::multimap<Hz, Pair> sums_, diffs_;
  std::unordered_map<int, std::vector<std::multimap<Hz, Pair>::iterator>> sum_of_, diff_of_;
};

inline constexpr int NO_CARRIER = -1;

// The first rule (in stage order, up to `upto`) broken by the instances that involve both f (judged by `rules`) and c,
// with the other members taken from `set`. f and c are in the set under fid and cid, or not at
// all (NO_CARRIER). Products count only inside the rules' band, as in the engine.
Clash clash(const CarrierRules& rules, Hz f, int fid, Hz c, int cid, const CarrierSet& set,
            Clash upto = Clash::three_tx);

}  // namespace tess::rf
