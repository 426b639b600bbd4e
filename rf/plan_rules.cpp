// Each check solves its rule for the one unknown member and searches the sorted carriers (or
// the pair sums and differences) for it, so a check costs a few binary searches, not a pass
// over every pair of carriers.
#include "rf/plan_rules.h"

#include <algorithm>

#include "rf/rule_grid.h"

namespace tess::rf {

void CarrierSet::add(int id, Hz hz) {
  remove(id);
  if (pairs_) {
    auto& my_sums = sum_of_[id];
    auto& my_diffs = diff_of_[id];
    for (const Entry& e : sorted_) {
      const Pair p = hz >= e.hz ? Pair{hz, e.hz, id, e.id} : Pair{e.hz, hz, e.id, id};
      const auto s = sums_.emplace(p.a + p.b, p);
      const auto d = diffs_.emplace(p.a - p.b, p);
      my_sums.push_back(s);
      sum_of_[e.id].push_back(s);
      my_diffs.push_back(d);
      diff_of_[e.id].push_back(d);
    }
  }
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), hz, [](const Entry& e, Hz v) { return e.hz < v; });
  sorted_.insert(at, Entry{hz, id});
  where_[id] = hz;
}

void CarrierSet::remove(int id) {
  const auto w = where_.find(id);
  if (w == where_.end()) return;
  const Hz hz = w->second;
  where_.erase(w);
  for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), hz, [](const Entry&e, Hz v) { return e.hz < v; });
       it != sorted_.end() && it->hz == hz; ++it)
    if (it->id == id) {
      sorted_.erase(it);
      break;
    }
  if (!pairs_) return;
  // Each pair is listed under both members; drop it from the other member's list as well.
  auto drop = [&](auto& map, auto& of) {
    auto mine = of.find(id);
    if (mine == of.end()) return;
    for (auto it : mine->second) {
      const int other = it->second.a_id == id ? it->second.b_id : it->second.a_id;
      if (other != id) {
        auto& list = of[other];
        list.erase(std::find(list.begin(), list.end(), it));
      }
      map.erase(it);
    }
    of.erase(mine);
  };
  drop(sums_, sum_of_);
  drop(diffs_, diff_of_);
}

std::vector<Hz> CarrierSet::frequencies() const {
  std::vector<Hz> out;
  out.reserve(sorted_.size());
  for (const Entry& e : sorted_) out.push_back(e.hz);
  return out;
}

std::span<const CarrierSet::Entry> CarrierSet::within(Hz lo, Hz hi) const {
  if (hi < lo) return {};
  const auto a = std::lower_bound(sorted_.begin(), sorted_.end(), lo, [](const Entry& e, Hz v) { return e.hz < v; });
  const auto b = std::upper_bound(a, sorted_.end(), hi, [](Hz v, const Entry& e) { return v < e.hz; });
  return {a, b};
}

namespace {

class Checker {
 public:
  Checker(const CarrierRules& r, Hz f, int fid, Hz c, int cid, const CarrierSet& set)
      : r_(r), f_(f), fid_(fid), c_(c), cid_(cid), set_(set) {}

  bool in_band(Hz x) const { return x >= r_.band_lo && x <= r_.band_hi; }
  bool member(int id) const { return id == fid_ || id == cid_; }
  // A carrier within g of x other than f: a product of f's own never counts against f itself,
  // as the engine does not count the candidate among the carriers.
  bool near_carrier(Hz x, Hz g) const {
    if (x - g <= c_ && c_ <= x + g) return true;
    for (const auto& e : set_.within(x - g, x + g))
      if (e.id != fid_) return true;
    return false;
  }
  // Some third member e (not f or c) of the set with p * e in [lo, hi] whose product
  // (p * e + k, given by the caller's formula) is in the band.
  template <class Product>
  bool third(Hz p, Hz lo, Hz hi, Product product) const {
    for (const auto& e : set_.within(ceil_div(lo, p), floor_div(hi, p)))
      if (!member(e.id) && in_band(product(e.hz))) return true;
    return false;
  }

  bool two_tx() const {
    for (const TwoTxOrder& o : TWO_TX_ORDERS) {
      const Hz g = r_.plan.sp.*o.guard, p = o.p, q = o.q;
      if (g == 0) continue;
      // The pair (c, f) itself, its products near any carrier.
      for (Hz x : {p * c_ - q * f_, p * f_ - q * c_})
        if (in_band(x) && near_carrier(x, g)) return true;
      // Products of c with a third carrier near f, and of f with a third carrier near c.
      if (third(q, p * c_ - f_ - g, p * c_ - f_ + g, [&](Hz e) { return p * c_ - q * e; })) return true;
      if (third(p, f_ - g + q * c_, f_ + g + q * c_, [&](Hz e) { return p * e - q * c_; })) return true;
      if (third(q, p * f_ - c_ - g, p * f_ - c_ + g, [&](Hz e) { return p * f_ - q * e; })) return true;
      if (third(p, c_ - g + q * f_, c_ + g + q * f_, [&](Hz e) { return p * e - q * f_; })) return true;
    }
    return false;
  }

  bool three_tx() const {
    const Hz g = r_.plan.sp.t3o3;
    if (g == 0) return false;
    // Triples (c, f, e) whose product lands on c.
    for (Hz centre : {f_, 2 * c_ - f_})
      for (const auto& e : set_.within(centre - g, centre + g)) {
        if (member(e.id)) continue;
        for (Hz x : {c_ + f_ - e.hz, c_ + e.hz - f_, f_ + e.hz - c_})
          if (in_band(x) && std::llabs(x - c_) <= g) return true;
      }
    if (!set_.pairs()) return false;
    // Pairs (a, b) with a + b near c + f.
    const Hz s = c_ + f_;
    for (auto it = set_.sums().lower_bound(s - g); it != set_.sums().end() && it->first <= s + g; ++it) {
      const auto& pr = it->second;
      const bool a_free = !member(pr.a_id), b_free = !member(pr.b_id);
      if (a_free && pr.b_id != fid_ && in_band(s - pr.a)) return true;  // c + f - a near b
      if (b_free && pr.a_id != fid_ && in_band(s - pr.b)) return true;  // c + f - b near a
      if (a_free && b_free && in_band(pr.a + pr.b - c_)) return true;   // a + b - c near f
      if (a_free && b_free && in_band(pr.a + pr.b - f_)) return true;   // a + b - f near c
    }
    // Pairs with a difference near f - c, either way round.
    const Hz d = f_ - c_, ad = std::llabs(d);
    for (auto it = set_.diffs().lower_bound(std::max<Hz>(0, ad - g)); it != set_.diffs().end() && it->first <= ad + g;
         ++it) {
      const auto& pr = it->second;
      for (int way = 0; way < 2; ++way) {
        // a - b should be near d.
        const Hz a = way == 0 ? pr.a : pr.b, b = way == 0 ? pr.b : pr.a;
        const int a_id = way == 0 ? pr.a_id : pr.b_id, b_id = way == 0 ? pr.b_id : pr.a_id;
        if (std::llabs(a - b - d) > g) continue;
        const bool a_free = !member(a_id), b_free = !member(b_id);
        if (a_free && b_free && (in_band(c_ + a - b) || in_band(f_ + b - a))) return true;  // near f, near c
        if (a_free && b_id != fid_ && in_band(c_ + a - f_)) return true;                    // near b
        if (b_free && a_id != fid_ && in_band(f_ + b - c_)) return true;                    // near a
      }
    }
    return false;
  }

 private:
  const CarrierRules& r_;
  Hz f_;
  int fid_;
  Hz c_;
  int cid_;
  const CarrierSet& set_;
};

}  // namespace

Clash clash(const CarrierRules& rules, Hz f, int fid, Hz c, int cid, const CarrierSet& set, Clash upto) {
  if (std::llabs(f - c) < rules.plan.spacing) return Clash::spacing;
  if (rules.plan.hd || upto == Clash::spacing) return Clash::none;
  const Checker k(rules, f, fid, c, cid, set);
  if (k.two_tx()) return Clash::two_tx;
  if (upto == Clash::two_tx) return Clash::none;
  if (k.three_tx()) return Clash::three_tx;
  return Clash::none;
}

}  // namespace tess::rf
