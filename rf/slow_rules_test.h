// The engine's rules written out the slow way, one pair and one product at a time, for the
// tests of the engine and of the whole-show planner to check their answers against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "rf/suggest.h"

namespace tess::rf {

// Whether a frequency c may be taken beside the carriers in_use (and cur, which is itself no
// candidate) under plan, with the windows giving both the candidates and the band.
class SlowRules {
 public:
  SlowRules(const Plan& plan, std::span<const Range> windows, Hz cur, std::span<const Hz> in_use,
            std::span<const int> occupied)
      : plan_(plan), windows_(windows.begin(), windows.end()), occupied_(occupied.begin(), occupied.end()) {
    if (windows_.empty()) return;
    band_lo_ = windows_[0].lo, band_hi_ = windows_[0].hi;
    for (const Range& w : windows_) band_lo_ = std::min(band_lo_, w.lo), band_hi_ = std::max(band_hi_, w.hi);
    for (Hz f : in_use)
      if (f != 0 && f != cur) others_.push_back(f);
    carriers_ = others_;
    if (cur != 0) carriers_.push_back(cur);
    for (const auto& o : orders()) {
      if (o.g == 0) continue;
      for (std::size_t i = 0; i < others_.size(); ++i)
        for (std::size_t j = 0; j < others_.size(); ++j) {
          if (i == j) continue;
          for (Hz x : {o.p * others_[i] - o.q * others_[j], o.p * others_[j] - o.q * others_[i]})
            if (in_band(x)) existing_.push_back({x, o.g});
        }
    }
    const Hz g3 = plan_.sp.t3o3;
    if (g3 != 0)
      for (std::size_t i = 0; i < others_.size(); ++i)
        for (std::size_t j = i + 1; j < others_.size(); ++j)
          for (std::size_t k = j + 1; k < others_.size(); ++k) {
            const Hz a = others_[i], b = others_[j], c = others_[k];
            for (Hz x : {a + b - c, a + c - b, b + c - a})
              if (in_band(x)) existing_.push_back({x, g3});
          }
  }

  // Every grid cell of the windows, in window order.
  std::vector<Hz> cells() const {
    std::vector<Hz> out;
    for (const Range& w : windows_) {
      Hz c = (w.lo / plan_.step) * plan_.step;
      if (c < w.lo) c += plan_.step;
      for (; c <= w.hi; c += plan_.step) out.push_back(c);
    }
    return out;
  }

  // A cell that is a candidate at all (on the grid, inside a window) and clear of every rule.
  bool candidate(Hz c) const {
    bool inside = false;
    for (const Range& w : windows_) inside = inside || (c >= w.lo && c <= w.hi);
    return inside && c % plan_.step == 0 && clear(c);
  }

  bool clear(Hz c) const {
    for (int ch : occupied_)
      if (uhf_channel_edges_hz(ch).lo == c) return false;
    for (Hz e : carriers_)
      if (std::llabs(c - e) < plan_.spacing) return false;
    if (plan_.hd) return true;
    for (const auto& [x, g] : existing_)
      if (std::llabs(c - x) <= g) return false;
    for (Hz e : others_)
      for (const auto& o : orders()) {
        if (o.g == 0) continue;
        for (Hz x : {o.p * c - o.q * e, o.p * e - o.q * c})
          if (in_band(x) && near_carrier(x, o.g)) return false;
      }
    const Hz g3 = plan_.sp.t3o3;
    if (g3 != 0)
      for (std::size_t i = 0; i < others_.size(); ++i)
        for (std::size_t j = i + 1; j < others_.size(); ++j) {
          const Hz a = others_[i], b = others_[j];
          for (Hz x : {c + a - b, c + b - a, a + b - c})
            if (in_band(x) && near_carrier(x, g3)) return false;
        }
    return true;
  }

 private:
  struct Order {
    Hz p, q, g;
  };
  std::vector<Order> orders() const {
    return {{2, 1, plan_.sp.t2o3}, {3, 2, plan_.sp.t2o5}, {4, 3, plan_.sp.t2o7}, {5, 4, plan_.sp.t2o9}};
  }
  bool in_band(Hz x) const { return x >= band_lo_ && x <= band_hi_; }
  bool near_carrier(Hz x, Hz g) const {
    for (Hz f : carriers_)
      if (std::llabs(x - f) <= g) return true;
    return false;
  }

  Plan plan_;
  std::vector<Range> windows_;
  std::vector<int> occupied_;
  Hz band_lo_ = 0, band_hi_ = 0;
  std::vector<Hz> others_, carriers_;
  std::vector<std::pair<Hz, Hz>> existing_;  // (product, guard)
};

// The engine's answer from the slow rules: clear cells ranked by level, then distance, then
// window order, picked greedily at carrier spacing.
struct Reference {
  static std::vector<Suggestion> run(const Plan& plan, std::span<const Range> windows, Hz cur,
                                     std::span<const Hz> in_use, std::span<const int> occupied, const ScanFn& scan,
                                     int n) {
    std::vector<Suggestion> out;
    if (windows.empty() || n <= 0) return out;
    const SlowRules rules(plan, windows, cur, in_use, occupied);
    struct Item {
      Hz c;
      double level;
      Hz dist;
    };
    std::vector<Item> items;
    for (Hz c : rules.cells()) {
      if (!rules.clear(c)) continue;
      double level = -120.0;
      if (scan) {
        auto v = scan(c);
        if (v && !std::isnan(*v)) level = *v;
      }
      items.push_back({c, level, cur != 0 ? std::llabs(c - cur) : 0});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      return a.level != b.level ? a.level < b.level : a.dist < b.dist;
    });
    for (const Item& it : items) {
      if (static_cast<int>(out.size()) >= n) break;
      bool ok = true;
      for (const Suggestion& s : out) ok = ok && std::llabs(it.c - s.hz) >= plan.spacing;
      if (ok) out.push_back({it.c, std::round(static_cast<double>(it.c) / 1000.0) / 1000.0});
    }
    return out;
  }
};

}  // namespace tess::rf
