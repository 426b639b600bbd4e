// The whole-show planner. Every carrier with a band (locked, kept, planned, spare) is judged by
// its own band's rules against all the others, so a frequency is taken only when it is free on
// its own grid (the engine's marks, rule_grid.h) and breaks no carrier of another series
// (plan_rules.h; a carrier under the same rules cannot be broken by a cell its own grid allows,
// the rules being symmetric). Locked channels are carriers like any other: nothing placed may
// break one. Greedy placement runs in several orders and the best is kept; ruin-and-recreate
// then frees a stretch of band around a left-out channel and places again, keeping any result
// that is not worse; each small stretch of band then gets an exact search (series without
// three-transmitter guards); a last pass adds every channel that still fits. Series without a
// three-transmitter guard count their refused cells per rule instance, so a carrier taken away
// costs a few marks instead of a new grid.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>

#include "rf/plan_rules.h"
#include "rf/rule_grid.h"
#include "rf/show_planner.h"

namespace tess::rf {
namespace {

// Ruin-and-recreate rounds of the deterministic part, and the work they may do.
constexpr int FIXED_ROUNDS = 100;
constexpr int RECREATE_EXTRA = 8;
constexpr std::size_t RUIN_SPACINGS = 12;  // a ruined stretch reaches 1..12 carrier spacings each way
constexpr double WORSE_P = 0.1;            // chance of keeping a round that places one fewer
// A cached free list is filtered by the carriers added since, unless a fresh grid is cheaper.
constexpr std::size_t FILTER_LIMIT = 6000;
constexpr double PROGRESS_EVERY_S = 0.1;
// The exact search takes stretches of band up to this many cells, and this many nodes each.
constexpr Hz EXACT_CELLS = 400;
constexpr long EXACT_NODES = 50000;
// Pick::fewest weighs every pair of free cells, so only short lists are weighed.
constexpr std::size_t FEWEST_MAX = 1000;

// fewest: the free cell that shuts the fewest other free cells, then the lowest.
enum class Pick { near, low, any, fewest };

// Stage numbers: 0 TV edge, 1 spacing, 2 two-transmitter, 3 three-transmitter, 4 clear.
constexpr const char* STAGE_RULES[] = {RULE_TV, RULE_SPACING, RULE_IM2, RULE_IM3};
constexpr RuleStage STAGES[] = {RuleStage::tv_edge, RuleStage::spacing, RuleStage::two_tx, RuleStage::three_tx};
constexpr int CLEAR = 4;

// The most carriers one series can take in a stretch of band, every other carrier held where
// it is: a Russian-doll search over the free cells, low to high. opt[i] is the best among cells
// i.. and bounds every branch that starts there. Only the spacing and two-transmitter rules are
// searched (blocks of series with three-transmitter guards are left to the other stages); the
// caller places the answer through the ordinary checks, which also judge other series.
class BlockSolver {
 public:
  BlockSolver(const CarrierRules& r, std::vector<Hz> cells, std::vector<Hz> others, std::size_t cap, long limit)
      : r_(r), cells_(std::move(cells)), others_(std::move(others)), cap_(cap), limit_(limit) {
    for (const TwoTxOrder& o : TWO_TX_ORDERS)
      if (r_.plan.sp.*o.guard != 0) orders_.push_back({o.p, o.q, r_.plan.sp.*o.guard});
    if (r_.plan.hd) orders_.clear();
  }

  // The cells of the best set found; empty when the search ran out of nodes before the end.
  std::vector<Hz> solve() {
    const std::size_t n = cells_.size();
    banned_.assign(n, 0);
    opt_.assign(n + 1, 0);
    for (std::size_t i = n; i-- > 0 && !out_of_nodes_;) {
      bound_ = opt_[i + 1];
      found_ = false;
      push(i);
      dfs(i + 1);
      pop();
      opt_[i] = bound_;
      if (opt_[i] >= cap_) break;
    }
    if (out_of_nodes_) return {};
    std::vector<Hz> out;
    for (std::size_t k : best_) out.push_back(cells_[k]);
    return out;
  }

 private:
  struct Order {
    Hz p, q, g;
  };

  bool in_band(Hz x) const { return x >= r_.band_lo && x <= r_.band_hi; }

  void dfs(std::size_t start) {
    if (++nodes_ > limit_) out_of_nodes_ = true;
    if (out_of_nodes_) return;
    if (chosen_.size() > bound_) {
      bound_ = chosen_.size();
      best_ = chosen_;
      // opt can grow by one per cell, and never past the channels there are.
      if (bound_ > opt_[chosen_.front() + 1] || bound_ >= cap_) found_ = true;
    }
    for (std::size_t j = start; j < cells_.size() && !found_ && !out_of_nodes_; ++j) {
      if (chosen_.size() + opt_[j] <= bound_) return;
      if (banned_[j] != 0) continue;
      push(j);
      dfs(j + 1);
      pop();
    }
  }

  // Bans every later cell y that would break a rule instance with x and a carrier a.
  template <class Breaks>
  void ban(std::size_t after, Hz lo, Hz hi, Hz y_lo, Hz y_hi, Breaks breaks) {
    y_lo = std::max(y_lo, lo);
    y_hi = std::min(y_hi, hi);
    if (y_hi < y_lo) return;
    auto it = std::lower_bound(cells_.begin() + static_cast<std::ptrdiff_t>(after + 1), cells_.end(), y_lo);
    for (; it != cells_.end() && *it <= y_hi; ++it)
      if (breaks(*it)) {
        const auto k = static_cast<std::size_t>(it - cells_.begin());
        ++banned_[k];
        marks_.push_back(k);
      }
  }

  void push(std::size_t i) {
    chosen_.push_back(i);
    levels_.push_back(marks_.size());
    const Hz x = cells_[i];
    const Hz lo = i + 1 < cells_.size() ? cells_[i + 1] : x + 1, hi = cells_.back();
    ban(i, lo, hi, x, x + r_.plan.spacing - 1, [](Hz) { return true; });
    auto third = [&](Hz a) {
      for (const Order& o : orders_) {
        const Hz p = o.p, q = o.q, g = o.g;
        // y near a product of x and a.
        for (Hz prod : {p * x - q * a, p * a - q * x})
          if (in_band(prod)) ban(i, lo, hi, prod - g, prod + g, [](Hz) { return true; });
        // A product of x and y near a, or of a and y near x.
        auto near = [&](Hz prod, Hz victim) { return in_band(prod) && std::llabs(prod - victim) <= g; };
        ban(i, lo, hi, ceil_div(p * x - a - g, q), floor_div(p * x - a + g, q),
            [&](Hz y) { return near(p * x - q * y, a); });
        ban(i, lo, hi, ceil_div(a + q * x - g, p), floor_div(a + q * x + g, p),
            [&](Hz y) { return near(p * y - q * x, a); });
        ban(i, lo, hi, ceil_div(p * a - x - g, q), floor_div(p * a - x + g, q),
            [&](Hz y) { return near(p * a - q * y, x); });
        ban(i, lo, hi, ceil_div(x + q * a - g, p), floor_div(x + q * a + g, p),
            [&](Hz y) { return near(p * y - q * a, x); });
      }
    };
    if (!orders_.empty()) {
      for (Hz a : others_) third(a);
      for (std::size_t k = 0; k + 1 < chosen_.size(); ++k) third(cells_[chosen_[k]]);
    }
  }
  void pop() {
    for (std::size_t m = levels_.back(); m < marks_.size(); ++m) --banned_[marks_[m]];
    marks_.resize(levels_.back());
    levels_.pop_back();
    chosen_.pop_back();
  }

  const CarrierRules& r_;
  std::vector<Hz> cells_, others_;
  std::vector<Order> orders_;
  std::size_t cap_;
  long limit_, nodes_ = 0;
  bool out_of_nodes_ = false, found_ = false;
  std::size_t bound_ = 0;
  std::vector<std::size_t> opt_, chosen_, best_, marks_, levels_;
  std::vector<int> banned_;
};

// The cells one series may not take, counted per rule instance, so a carrier comes and goes
// without marking the whole set again. The same instances as mark_rules without the
// three-transmitter rules (series with such a guard keep the full marking).
class CountGrid {
 public:
  CountGrid(const Plan& plan, Hz band_lo, Hz band_hi, std::span<const int> occupied)
      : plan_(plan),
        lo_(band_lo),
        hi_(band_hi),
        step_(plan.step),
        k0_(ceil_div(band_lo, step_)),
        k1_(floor_div(band_hi, step_)) {
    if (k1_ >= k0_) n_.assign(static_cast<std::size_t>(k1_ - k0_ + 1), 0);
    for (int ch : occupied) {
      const Hz edge = uhf_channel_edges_hz(ch).lo;
      mark(edge, edge, 1);
    }
    for (const TwoTxOrder& o : TWO_TX_ORDERS)
      if (plan.sp.*o.guard != 0 && !plan.hd) orders_.push_back({o.p, o.q, plan.sp.*o.guard});
  }
  // The two-transmitter third-order guard, 0 when that rule is off.
  Hz guard() const { return plan_.hd ? 0 : plan_.sp.t2o3; }
  bool forbidden(Hz f) const {
    const Hz k = f / step_;
    return k < k0_ || k > k1_ || n_[static_cast<std::size_t>(k - k0_)] != 0;
  }
  // Carrier x comes (d = 1) or goes (d = -1) beside the others.
  void carrier(Hz x, std::span<const CarrierSet::Entry> others, int d) {
    mark(x - plan_.spacing + 1, x + plan_.spacing - 1, d);
    for (const Order& o : orders_) {
      beside(o, x, x, d);
      for (const CarrierSet::Entry& e : others) {
        const Hz a = e.hz;
        for (Hz prod : {o.p * x - o.q * a, o.p * a - o.q * x})
          if (prod >= lo_ && prod <= hi_) mark(prod - o.g, prod + o.g, d);
        beside(o, x, a, d);
        beside(o, a, x, d);
      }
    }
  }

 private:
  struct Order {
    Hz p, q, g;
  };
  // A candidate c whose product with e lands near carrier t.
  void beside(const Order& o, Hz e, Hz t, int d) {
    const Hz A = std::max(lo_, t - o.g), B = std::min(hi_, t + o.g);
    if (A > B) return;
    scaled(A + o.q * e, B + o.q * e, o.p, d);
    scaled(o.p * e - B, o.p * e - A, o.q, d);
  }
  void scaled(Hz lo, Hz hi, Hz p, int d) {
    if (hi >= lo) cells(ceil_div(lo, p * step_), floor_div(hi, p * step_), d);
  }
  void mark(Hz lo, Hz hi, int d) {
    if (hi >= lo) cells(ceil_div(lo, step_), floor_div(hi, step_), d);
  }
  void cells(Hz a, Hz b, int d) {
    a = std::max(a, k0_);
    b = std::min(b, k1_);
    for (Hz k = a; k <= b; ++k) n_[static_cast<std::size_t>(k - k0_)] += d;
  }

  Plan plan_;
  Hz lo_, hi_, step_, k0_, k1_;
  std::vector<Order> orders_;
  std::vector<int> n_;
};

struct Context {
  ChannelRules rules;
  CarrierRules judge;
  std::optional<CountGrid> counts;  // for series without a three-transmitter guard
  int cls = 0;                      // contexts judging by the same rules share a class
  std::vector<double> levels;
  Hz k0 = 0;
  bool levels_ready = false;
  bool valid = false;  // free holds the cells free beside the set, less `pending`
  std::vector<Hz> free;
  std::vector<CarrierSet::Entry> pending;
};

struct Slot {
  int ctx = -1;
  Hz assigned = 0;
  bool locked = false;
  bool clear = false;   // clear where it stood beside every current frequency, and kept there
  bool broken = false;  // locked, and already failing beside the fixed carriers
  std::string rule;     // what stops its current frequency
};

class Search {
 public:
  Search(std::span<const PlanChannel> in, const PlanOptions& opt)
      : in_(in), opt_(opt), set_(false), start_(std::chrono::steady_clock::now()) {
    slots_.resize(in.size());
    bool three = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      ChannelRules r = channel_rules(in[i], opt);
      Slot& s = slots_[i];
      if (r.band.empty())
        s.rule = RULE_NO_BAND;
      else if (r.windows.empty() || r.plan.step <= 0)
        s.rule = RULE_NO_WINDOW;
      else
        s.ctx = context_for(std::move(r));
      bands_.push_back(s.ctx >= 0 ? ctxs_[static_cast<std::size_t>(s.ctx)].rules.band : r.band);
      if (s.ctx >= 0) three = three || (!ctx(s.ctx).rules.plan.hd && ctx(s.ctx).rules.plan.sp.t3o3 != 0);
      if (in[i].locked && in[i].current_hz > 0 && in[i].current_hz <= MAX_RF_HZ) s.locked = true;
    }
    set_ = CarrierSet(three);
    for (Context& c : ctxs_)
      if (c.rules.plan.hd || c.rules.plan.sp.t3o3 == 0)
        c.counts.emplace(c.rules.plan, c.judge.band_lo, c.judge.band_hi, opt.occupied);
    fixed_id_ = static_cast<int>(in.size());
    for (std::size_t k = 0; k < opt.fixed_hz.size(); ++k)
      if (opt.fixed_hz[k] != 0 && opt.fixed_hz[k] <= MAX_RF_HZ)
        add_carrier(fixed_id_ + static_cast<int>(k), opt.fixed_hz[k]);
    spare_id_ = fixed_id_ + static_cast<int>(opt.fixed_hz.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      if (slots_[i].locked) assign(i, in[i].current_hz);
    // A locked channel already broken by the fixed carriers cannot be broken again; it does
    // not judge the rest (or it would shut out everything near the clash it sits in).
    for (std::size_t i = 0; i < in.size(); ++i)
      if (slots_[i].locked && slots_[i].ctx >= 0)
        slots_[i].broken = own_stage_at(slots_[i].ctx, slots_[i].assigned, static_cast<int>(i)) != CLEAR;
  }

  WholePlan run() {
    one_ = one_rule_set();
    if (opt_.keep) keep_phase();
    // Greedy in several orders from the same start; the best is kept.
    const std::vector<Hz> start = assignment();
    std::vector<Hz> best = start;
    Score best_score{-1, -1};
    for (const std::vector<int>& order : orders())
      for (Pick pick : {Pick::near, Pick::low, Pick::fewest}) {
        if (pick == Pick::fewest && !one_) continue;
        restore(start);
        for (int i : order)
          if (slots_[static_cast<std::size_t>(i)].assigned == 0) place(static_cast<std::size_t>(i), pick);
        const Score s = score();
        if (best_score < s) best_score = s, best = assignment();
      }
    restore(best);
    std::mt19937_64 rng(0x7e55a);
    ruin_and_recreate(rng, FIXED_ROUNDS, 1e9, false);
    exact_blocks(EXACT_NODES);
    complete();
    if (opt_.search_s > 0) {
      if (opt_.progress) opt_.progress(result());
      const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      ruin_and_recreate(rng, -1, std::max(0.0, opt_.search_s - spent), true);
      complete();
    }
    steer();
    add_backups();
    return result();
  }

 private:
  using Score = std::pair<int, int>;  // placed, then kept

  Context& ctx(int c) { return ctxs_[static_cast<std::size_t>(c)]; }

  int context_for(ChannelRules r) {
    for (std::size_t i = 0; i < ctxs_.size(); ++i) {
      const ChannelRules& c = ctxs_[i].rules;
      if (same_rules(c, r)) return static_cast<int>(i);
    }
    Context c;
    c.judge.plan = r.plan;
    c.judge.band_lo = r.windows.front().lo;
    c.judge.band_hi = r.windows.front().hi;
    for (const Range& w : r.windows)
      c.judge.band_lo = std::min(c.judge.band_lo, w.lo), c.judge.band_hi = std::max(c.judge.band_hi, w.hi);
    c.cls = -1;
    for (const Context& o : ctxs_)
      if (o.judge == c.judge) c.cls = o.cls;
    if (c.cls < 0) c.cls = classes_++;
    c.rules = std::move(r);
    ctxs_.push_back(std::move(c));
    return static_cast<int>(ctxs_.size() - 1);
  }

  // --- the carrier set and the per-context free cells ---
  void add_carrier(int id, Hz hz) {
    for (Context& c : ctxs_)
      if (c.counts) c.counts->carrier(hz, set_.sorted(), 1);
    set_.add(id, hz);
    for (Context& c : ctxs_)
      if (c.valid) c.pending.push_back({hz, id});
  }
  void remove_carrier(int id) {
    if (!set_.has(id)) return;
    const auto& all = set_.sorted();
    const Hz hz = std::find_if(all.begin(), all.end(), [&](const CarrierSet::Entry& e) { return e.id == id; })->hz;
    set_.remove(id);
    for (Context& c : ctxs_) {
      if (c.counts) c.counts->carrier(hz, set_.sorted(), -1);
      c.valid = false, c.pending.clear();
    }
  }
  void assign(std::size_t i, Hz hz) {
    slots_[i].assigned = hz;
    add_carrier(static_cast<int>(i), hz);
  }
  void unassign(std::size_t i) {
    slots_[i].assigned = 0;
    remove_carrier(static_cast<int>(i));
  }
  std::vector<Hz> assignment() const {
    std::vector<Hz> out;
    for (const Slot& s : slots_) out.push_back(s.assigned);
    return out;
  }
  void restore(const std::vector<Hz>& a) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].assigned != a[i]) {
        if (slots_[i].assigned != 0) unassign(i);
        if (a[i] != 0) assign(i, a[i]);
      }
  }
  Score score() const {
    int placed = 0, kept = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].assigned != 0) ++placed, kept += slots_[i].assigned == in_[i].current_hz;
    return {placed, opt_.keep ? kept : 0};
  }

  Grid grid(const Context& c, RuleStage upto) {
    Grid g(c.judge.band_lo, c.judge.band_hi, c.rules.plan.step, cells_);
    if (!g.empty()) {
      const std::vector<Hz> others = set_.frequencies();
      mark_rules(g, c.rules.plan, c.judge.band_lo, c.judge.band_hi, 0, others, opt_.occupied, upto);
    }
    return g;
  }
  template <class F>
  void each_cell(const Context& c, F f) const {
    const Hz step = c.rules.plan.step;
    for (const Range& w : c.rules.windows)
      for (Hz k = ceil_div(w.lo, step); k * step <= w.hi; ++k) f(k * step);
  }
  const std::vector<Hz>& own_free(int ci) {
    Context& c = ctx(ci);
    if (c.counts) {
      if (!c.valid) {
        c.free.clear();
        each_cell(c, [&](Hz f) {
          if (!c.counts->forbidden(f)) c.free.push_back(f);
        });
        c.valid = true;
      } else if (!c.pending.empty()) {
        std::erase_if(c.free, [&](Hz x) { return c.counts->forbidden(x); });
      }
      c.pending.clear();
      return c.free;
    }
    if (c.valid && !c.pending.empty()) {
      if (c.free.size() * c.pending.size() <= FILTER_LIMIT) {
        std::erase_if(c.free, [&](Hz x) {
          for (const auto& e : c.pending)
            if (clash(c.judge, x, NO_CARRIER, e.hz, e.id, set_) != Clash::none) return true;
          return false;
        });
      } else {
        c.valid = false;
      }
      c.pending.clear();
    }
    if (!c.valid) {
      c.free.clear();
      const Grid g = grid(c, RuleStage::three_tx);
      if (!g.empty())
        each_cell(c, [&](Hz f) {
          const Hz k = f / c.rules.plan.step;
          if (k >= g.k0() && k <= g.k1() && !g.forbidden(k)) c.free.push_back(f);
        });
      c.valid = true;
      c.pending.clear();
    }
    return c.free;
  }

  // Carriers that judge for themselves: every placed slot with a band, and the spares.
  template <class F>
  bool each_judge(F f) const {
    for (std::size_t j = 0; j < slots_.size(); ++j)
      if (slots_[j].assigned != 0 && slots_[j].ctx >= 0 && !slots_[j].broken &&
          !f(slots_[j].ctx, slots_[j].assigned, static_cast<int>(j)))
        return false;
    for (std::size_t s = 0; s < spares_.size(); ++s)
      if (!f(spares_[s].ctx, spares_[s].hz, spare_id_ + static_cast<int>(s))) return false;
    return true;
  }
  // Whether a new carrier at c (of context ci) leaves every carrier of another class unbroken.
  bool fits_others(int ci, Hz c) {
    const int cls = ctx(ci).cls;
    return each_judge([&](int cj, Hz f, int id) {
      const Context& o = ctxs_[static_cast<std::size_t>(cj)];
      return o.cls == cls || clash(o.judge, f, id, c, NO_CARRIER, set_) == Clash::none;
    });
  }
  // The first stage (0-3) that stops a new carrier at c of context ci from others' side; 4 when none.
  int others_stage(int ci, Hz c, int floor_stage) {
    const int cls = ctx(ci).cls;
    int worst = CLEAR;
    each_judge([&](int cj, Hz f, int id) {
      const Context& o = ctxs_[static_cast<std::size_t>(cj)];
      if (o.cls == cls) return true;
      const Clash k = clash(o.judge, f, id, c, NO_CARRIER, set_);
      if (k != Clash::none) worst = std::min(worst, static_cast<int>(k));
      return worst > floor_stage;
    });
    return worst;
  }
  // The first stage that stops slot-or-spare `id` at f beside every other carrier; 4 when clear.
  int own_stage_at(int ci, Hz f, int id) { return stage_beside(ctx(ci), f, id, set_); }

  double level(Context& c, Hz f) {
    if (!opt_.scan) return 0;
    if (!c.levels_ready) {
      const Hz step = c.rules.plan.step;
      c.k0 = ceil_div(c.judge.band_lo, step);
      c.levels.assign(static_cast<std::size_t>(std::max<Hz>(0, floor_div(c.judge.band_hi, step) - c.k0 + 1)), 0);
      each_cell(c, [&](Hz x) {
        const std::optional<double> v = opt_.scan(x);
        c.levels[static_cast<std::size_t>(x / step - c.k0)] = v && !std::isnan(*v) ? *v : -120.0;
      });
      c.levels_ready = true;
    }
    const Hz k = f / c.rules.plan.step - c.k0;
    return k >= 0 && k < static_cast<Hz>(c.levels.size()) ? c.levels[static_cast<std::size_t>(k)] : 0;
  }

  // Whether every series plans by the same spacing and guards (one family of receivers).
  bool one_rule_set() const {
    return std::all_of(ctxs_.begin(), ctxs_.end(), [&](const Context& c) {
      const Plan& a = c.rules.plan;
      const Plan& b = ctxs_.front().rules.plan;
      return c.counts && a.step == b.step && a.spacing == b.spacing && a.sp == b.sp && a.hd == b.hd;
    });
  }

  // For each free cell, how many of the other free cells a carrier there would shut: by spacing,
  // or by making three carriers (two of them new) an evenly spaced run, within the guard. The
  // cells each rule shuts are walked on the grid, so a weighing costs the carriers, not the list
  // squared. The slower checks judge the pick.
  void weigh_fewest(const Context& c, const std::vector<Hz>& free) {
    const Hz step = c.rules.plan.step, sp = c.rules.plan.spacing, g = c.counts->guard(), half = 2 * (g / 2);
    const Hz kb = free.front() / step, span = free.back() / step - kb + 1;
    at_.assign(static_cast<std::size_t>(span), -1);
    for (std::size_t m = 0; m < free.size(); ++m)
      at_[static_cast<std::size_t>(free[m] / step - kb)] = static_cast<int>(m);
    seen_.assign(free.size(), -1);
    keys_.resize(free.size());
    const auto& all = set_.sorted();
    for (std::size_t n = 0; n < free.size(); ++n) {
      const Hz x = free[n];
      const int mark = static_cast<int>(n);
      std::size_t shut = 0;
      auto visit = [&](Hz lo, Hz hi) {
        const Hz a = std::max(ceil_div(lo, step) - kb, Hz{0}), z = std::min(floor_div(hi, step) - kb, span - 1);
        for (Hz k = a; k <= z; ++k) {
          const int m = at_[static_cast<std::size_t>(k)];
          if (m >= 0 && m != mark && seen_[static_cast<std::size_t>(m)] != mark)
            seen_[static_cast<std::size_t>(m)] = mark, ++shut;
        }
      };
      visit(x - sp + 1, x + sp - 1);
      if (g != 0)
        for (const CarrierSet::Entry& e : all) {
          visit(2 * e.hz - x - half, 2 * e.hz - x + half);               // the carrier between x and y
          visit(2 * x - e.hz - g, 2 * x - e.hz + g);                     // x between
          visit(ceil_div(x + e.hz - g, 2), floor_div(x + e.hz + g, 2));  // y between
        }
      keys_[n] = static_cast<double>(shut);
    }
  }

  // Takes the best free cell that breaks nobody: lowest level, then nearest the current
  // frequency or lowest in the band, then the lower frequency.
  bool place(std::size_t i, Pick pick) {
    const int ci = slots_[i].ctx;
    if (ci < 0 || slots_[i].locked) return false;
    const std::vector<Hz>& free = own_free(ci);
    if (free.empty()) return false;
    const Hz cur = in_[i].current_hz;
    Context& c = ctx(ci);
    order_.resize(free.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    auto rank = [&](std::size_t n) { return pick == Pick::near ? std::llabs(free[n] - cur) : free[n]; };
    if (opt_.scan) {
      keys_.resize(free.size());
      for (std::size_t n = 0; n < free.size(); ++n) keys_[n] = level(c, free[n]);
      std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        return keys_[a] != keys_[b] ? keys_[a] < keys_[b] : rank(a) < rank(b);
      });
    } else if (pick == Pick::near) {
      std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    } else if (pick == Pick::any && rng_ != nullptr) {
      std::shuffle(order_.begin(), order_.end(), *rng_);
    } else if (pick == Pick::fewest && c.counts && free.size() <= FEWEST_MAX) {
      weigh_fewest(c, free);
      std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    }
    // A cell that breaks another carrier stays refused while carriers are only added, so it
    // leaves the cached list (a removal rebuilds it).
    refused_.clear();
    Hz taken = 0;
    for (std::size_t n : order_) {
      if (fits_others(ci, free[n])) {
        taken = free[n];
        break;
      }
      refused_.push_back(free[n]);
    }
    if (!refused_.empty()) {
      std::sort(refused_.begin(), refused_.end());
      std::erase_if(c.free, [&](Hz x) { return std::binary_search(refused_.begin(), refused_.end(), x); });
    }
    if (taken == 0) return false;
    assign(i, taken);
    return true;
  }

  // Channels clear where they stand beside every current frequency stay, unless that would
  // break a carrier of another series; then those whose frequency is still free keep it.
  void keep_phase() {
    CarrierSet now(set_.pairs());
    for (const auto& e : set_.sorted()) now.add(e.id, e.hz);
    for (std::size_t i = 0; i < in_.size(); ++i)
      if (!slots_[i].locked && in_[i].current_hz != 0 && in_[i].current_hz <= MAX_RF_HZ)
        now.add(static_cast<int>(i), in_[i].current_hz);
    std::vector<std::size_t> clear;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.ctx < 0 || s.locked || !now.has(static_cast<int>(i))) continue;
      const Hz cur = in_[i].current_hz;
      const Context& c = ctx(s.ctx);
      if (!on_grid_in_window(c, cur)) {
        s.rule = cur % c.rules.plan.step != 0 ? RULE_GRID : RULE_NO_WINDOW;
        continue;
      }
      const int st = stage_beside(c, cur, static_cast<int>(i), now);
      if (st == CLEAR)
        clear.push_back(i);
      else
        s.rule = STAGE_RULES[st];
    }
    for (std::size_t i : clear) {
      // Clear beside all the current frequencies is clear beside a part of them by its own
      // rules; what can still stop it is a carrier of another series it would break.
      const int st = others_stage(slots_[i].ctx, in_[i].current_hz, -1);
      if (st != CLEAR) {
        slots_[i].rule = STAGE_RULES[st];
        continue;
      }
      assign(i, in_[i].current_hz);
      slots_[i].clear = true;
    }
    for (int u : orders().front()) {
      const auto i = static_cast<std::size_t>(u);
      const Hz cur = in_[i].current_hz;
      if (slots_[i].assigned != 0 || !on_grid_in_window(ctx(slots_[i].ctx), cur)) continue;
      const std::vector<Hz>& free = own_free(slots_[i].ctx);
      if (std::binary_search(free.begin(), free.end(), cur) && fits_others(slots_[i].ctx, cur)) assign(i, cur);
    }
  }
  int stage_beside(const Context& c, Hz f, int id, const CarrierSet& set) const {
    for (int ch : opt_.occupied)
      if (uhf_channel_edges_hz(ch).lo == f) return 0;
    int worst = CLEAR;
    for (const auto& e : set.sorted()) {
      if (e.id == id) continue;
      const Clash k = clash(c.judge, f, id, e.hz, e.id, set);
      if (k != Clash::none) worst = std::min(worst, static_cast<int>(k));
      if (worst == 1) break;
    }
    return worst;
  }
  static bool on_grid_in_window(const Context& c, Hz f) {
    if (f % c.rules.plan.step != 0) return false;
    return std::any_of(c.rules.windows.begin(), c.rules.windows.end(),
                       [&](const Range& w) { return f >= w.lo && f <= w.hi; });
  }

  // Movable unplaced channels in the orders the greedy tries: the band with the least room
  // first, then card order, then by current frequency.
  const std::vector<std::vector<int>>& orders() {
    if (!orders_.empty()) return orders_;
    std::vector<int> card;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].ctx >= 0 && !slots_[i].locked) card.push_back(static_cast<int>(i));
    std::vector<double> room(ctxs_.size(), -1);
    for (int i : card) {
      double& r = room[static_cast<std::size_t>(slots_[static_cast<std::size_t>(i)].ctx)];
      if (r >= 0) continue;
      const Context& c = ctx(slots_[static_cast<std::size_t>(i)].ctx);
      Hz span = 0;
      for (const Range& w : c.rules.windows) span += w.hi - w.lo;
      r = static_cast<double>(span) / static_cast<double>(std::max<Hz>(1, c.rules.plan.spacing));
    }
    auto room_of = [&](int i) { return room[static_cast<std::size_t>(slots_[static_cast<std::size_t>(i)].ctx)]; };
    std::vector<int> tight = card;
    std::stable_sort(tight.begin(), tight.end(), [&](int a, int b) { return room_of(a) < room_of(b); });
    std::vector<int> by_freq = card;
    std::stable_sort(by_freq.begin(), by_freq.end(), [&](int a, int b) {
      return in_[static_cast<std::size_t>(a)].current_hz < in_[static_cast<std::size_t>(b)].current_hz;
    });
    orders_ = {tight, card, by_freq};
    return orders_;
  }

  bool time_up(double budget_s, bool searching) const {
    if (searching && opt_.stop && opt_.stop()) return true;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - round_start_).count() >= budget_s;
  }

  // Frees a stretch of band around a random left-out channel and places again; a result that
  // is not worse stays (so the search can walk along plateaus), a worse one is undone.
  void ruin_and_recreate(std::mt19937_64& rng, int rounds, double budget_s, bool report) {
    round_start_ = std::chrono::steady_clock::now();
    rng_ = &rng;
    best_ = score();
    best_at_ = assignment();
    auto last_report = round_start_;
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; rounds < 0 || round < rounds; ++round) {
      if (time_up(budget_s, report)) break;
      std::vector<std::size_t> left;
      for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].ctx >= 0 && !slots_[i].locked && slots_[i].assigned == 0) left.push_back(i);
      if (left.empty()) break;
      const std::size_t u = left[pick(left.size())];
      const Context& cu = ctx(slots_[u].ctx);
      std::vector<Hz> cells;
      each_cell(cu, [&](Hz f) { cells.push_back(f); });
      if (cells.empty()) continue;
      const Hz centre = cells[pick(cells.size())];
      const Hz radius = cu.rules.plan.spacing * static_cast<Hz>(1 + pick(RUIN_SPACINGS));
      const Score before = score();
      std::vector<std::pair<std::size_t, Hz>> removed;
      for (std::size_t j = 0; j < slots_.size(); ++j) {
        const Slot& s = slots_[j];
        if (s.assigned == 0 || s.locked || s.ctx < 0 || (opt_.keep && s.clear)) continue;
        if (std::llabs(s.assigned - centre) <= radius) removed.emplace_back(j, s.assigned);
      }
      for (const auto& [j, f] : removed) unassign(j);
      std::vector<std::size_t> again;
      for (const auto& r : removed) again.push_back(r.first);
      std::shuffle(again.begin(), again.end(), rng);
      std::shuffle(left.begin(), left.end(), rng);
      std::vector<std::size_t> order{u};
      for (std::size_t j : again) order.push_back(j);
      // Only left-out channels that could use the freed stretch, and a few of them.
      int extra = 0;
      for (std::size_t j : left) {
        if (j == u || extra >= RECREATE_EXTRA) continue;
        const Context& cj = ctx(slots_[j].ctx);
        if (std::any_of(cj.rules.windows.begin(), cj.rules.windows.end(),
                        [&](const Range& w) { return w.lo <= centre + radius && w.hi >= centre - radius; }))
          order.push_back(j), ++extra;
      }
      // In a rig of one family the cell that shuts the fewest others is the strongest pick; in a
      // mixed rig it weighs only its own series' cells and misleads, so it is left out.
      const Pick how =
          std::array{Pick::near, Pick::low, Pick::any, Pick::fewest, Pick::fewest, Pick::fewest}[pick(one_ ? 6 : 3)];
      std::vector<std::size_t> added;
      for (std::size_t j : order)
        if (slots_[j].assigned == 0 && place(j, how)) added.push_back(j);
      const Score now = score();
      // Now and then a step down, so the search can leave a local best; the best stays kept.
      if (now < before && (now.first + 1 < before.first || std::uniform_real_distribution<>(0, 1)(rng) >= WORSE_P)) {
        for (std::size_t j : added) unassign(j);
        for (const auto& [j, f] : removed) assign(j, f);
      } else if (best_ < now) {
        best_ = now;
        best_at_ = assignment();
      }
      if (best_ == now && before < now && report && opt_.progress) {
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_report).count() >= PROGRESS_EVERY_S) {
          last_report = now;
          opt_.progress(result());
        }
      }
    }
    if (score() < best_) restore(best_at_);
    rng_ = nullptr;
  }

  // With a scan, every channel the plan may move goes to the quietest cell free beside the final
  // plan, loudest first (its own cell stays free for it, so nothing is lost). When keeping,
  // channels clear where they stood stay; the rest, kept only once others moved, are steered.
  void steer() {
    if (!opt_.scan) return;
    std::vector<std::pair<double, std::size_t>> loud;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.assigned == 0 || s.locked || s.ctx < 0) continue;
      if (opt_.keep && s.clear) continue;
      loud.emplace_back(-level(ctx(s.ctx), s.assigned), i);
    }
    std::stable_sort(loud.begin(), loud.end());
    for (const auto& [minus_level_of, i] : loud) {
      // A copy: a lambda may not capture a structured binding (clang 14).
      const auto minus_level = minus_level_of;
      const Hz was = slots_[i].assigned;
      Context& c = ctx(slots_[i].ctx);
      // Only when a quieter cell is free does the channel step out to look.
      const std::vector<Hz> free = own_free(slots_[i].ctx);
      if (std::none_of(free.begin(), free.end(), [&](Hz f) { return level(c, f) < -minus_level; })) continue;
      unassign(i);
      if (!place(i, opt_.keep ? Pick::near : Pick::low) || level(c, slots_[i].assigned) >= -minus_level) {
        if (slots_[i].assigned != 0) unassign(i);
        assign(i, was);
      }
    }
  }

  // Series under the same spacing and two-transmitter rules are searched together: their
  // windows, joined where closer than a spacing, make the stretches. Each small stretch gets an
  // exact search: those series' movable carriers there are lifted, and the most the stretch
  // holds beside everything else is placed, when that is more than before.
  const std::vector<std::pair<std::vector<int>, Range>>& exact_stretches() {
    if (stretches_ready_) return stretches_;
    stretches_ready_ = true;
    std::vector<bool> grouped(ctxs_.size());
    for (std::size_t c0 = 0; c0 < ctxs_.size(); ++c0) {
      if (grouped[c0]) continue;
      const Plan& plan = ctxs_[c0].rules.plan;
      if (!plan.hd && plan.sp.t3o3 != 0) continue;
      std::vector<int> group;
      std::vector<Range> windows;
      for (std::size_t c = c0; c < ctxs_.size(); ++c) {
        const Plan& o = ctxs_[c].rules.plan;
        if (grouped[c] || o.step != plan.step || o.spacing != plan.spacing || !(o.sp == plan.sp) || o.hd != plan.hd)
          continue;
        grouped[c] = true;
        group.push_back(static_cast<int>(c));
        windows.insert(windows.end(), ctxs_[c].rules.windows.begin(), ctxs_[c].rules.windows.end());
      }
      std::sort(windows.begin(), windows.end(), [](const Range& x, const Range& y) { return x.lo < y.lo; });
      std::vector<Range> blocks;
      for (const Range& w : windows)
        if (!blocks.empty() && w.lo - blocks.back().hi < plan.spacing)
          blocks.back().hi = std::max(blocks.back().hi, w.hi);
        else
          blocks.push_back(w);
      for (const Range& b : blocks) {
        std::vector<int> in;
        for (int c : group)
          if (std::any_of(ctx(c).rules.windows.begin(), ctx(c).rules.windows.end(),
                          [&](const Range& w) { return w.lo <= b.hi && w.hi >= b.lo; }))
            in.push_back(c);
        stretches_.emplace_back(std::move(in), b);
      }
    }
    return stretches_;
  }
  bool any_waiting(const std::vector<int>& in) const {
    return std::any_of(in.begin(), in.end(), [&](int c) { return waiting(c); });
  }
  bool exact_blocks(long limit) {
    bool better = false;
    for (const auto& [in, b] : exact_stretches())
      if ((b.hi - b.lo) / ctx(in.front()).rules.plan.step <= EXACT_CELLS && any_waiting(in) &&
          exact_block(in, b, limit))
        better = true;
    return better;
  }
  bool waiting(int ci) const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const Slot& s) { return s.ctx == ci && !s.locked && s.assigned == 0; });
  }
  bool exact_block(const std::vector<int>& in, const Range& b, long limit) {
    auto member = [&](int c) { return std::find(in.begin(), in.end(), c) != in.end(); };
    const Score before = score();
    const std::vector<Hz> was = assignment();
    std::vector<std::size_t> pool;
    std::size_t lifted = 0;
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      const Slot& s = slots_[j];
      if (!member(s.ctx) || s.locked || (opt_.keep && s.clear)) continue;
      if (s.assigned == 0) {
        pool.push_back(j);
      } else if (s.assigned >= b.lo && s.assigned <= b.hi) {
        pool.push_back(j);
        ++lifted;
        unassign(j);
      }
    }
    // Products count in the widest band of the series, so an answer holds for each of them.
    CarrierRules judge = ctx(in.front()).judge;
    std::vector<Hz> cells;
    for (int c : in) {
      judge.band_lo = std::min(judge.band_lo, ctx(c).judge.band_lo);
      judge.band_hi = std::max(judge.band_hi, ctx(c).judge.band_hi);
      for (Hz f : own_free(c))
        if (f >= b.lo && f <= b.hi && fits_others(c, f)) cells.push_back(f);
    }
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    const Plan& plan = judge.plan;
    Hz reach = plan.spacing;
    for (const TwoTxOrder& o : TWO_TX_ORDERS)
      if (plan.sp.*o.guard != 0) reach = std::max(reach, (o.p - 1) * (b.hi - b.lo) + plan.sp.*o.guard);
    std::vector<Hz> others;
    for (const auto& e : set_.within(b.lo - reach, b.hi + reach)) others.push_back(e.hz);
    const std::vector<Hz> got = BlockSolver(judge, std::move(cells), std::move(others), pool.size(), limit).solve();
    if (got.size() > lifted) {
      // A channel already on one of the cells keeps it; the rest go in frequency order, each to
      // the first cell left that its own series allows.
      std::stable_sort(pool.begin(), pool.end(),
                       [&](std::size_t x, std::size_t y) { return in_[x].current_hz < in_[y].current_hz; });
      std::vector<bool> used(pool.size()), taken(got.size());
      for (std::size_t g = 0; g < got.size(); ++g)
        for (std::size_t k = 0; k < pool.size(); ++k)
          if (!used[k] && in_[pool[k]].current_hz == got[g]) {
            used[k] = taken[g] = place_at(pool[k], got[g]);
            break;
          }
      for (std::size_t g = 0; g < got.size(); ++g)
        for (std::size_t k = 0; k < pool.size() && !taken[g]; ++k)
          if (!used[k]) used[k] = taken[g] = place_at(pool[k], got[g]);
    }
    if (before < score()) return true;
    restore(was);
    return false;
  }
  // Takes hz for slot i when the ordinary checks allow it.
  bool place_at(std::size_t i, Hz hz) {
    const std::vector<Hz>& free = own_free(slots_[i].ctx);
    if (!std::binary_search(free.begin(), free.end(), hz) || !fits_others(slots_[i].ctx, hz)) return false;
    assign(i, hz);
    return true;
  }

  // Every channel that still fits beside the plan, each checked on a fresh grid.
  void complete() {
    for (Context& c : ctxs_) c.valid = false;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].assigned == 0) place(i, opt_.keep ? Pick::near : Pick::low);
  }

  // Spares per band, each clear of the plan, of the spares before it, and breaking nobody.
  void add_backups() {
    if (opt_.backups <= 0) return;
    std::vector<std::string> done;
    for (const Slot& s : slots_) {
      if (s.ctx < 0) continue;
      Context& c = ctx(s.ctx);
      if (c.rules.band == "generic" || std::find(done.begin(), done.end(), c.rules.band) != done.end()) continue;
      done.push_back(c.rules.band);
      BandBackups b{c.rules.band, {}};
      for (int n = 0; n < opt_.backups; ++n) {
        const std::vector<Hz> free = own_free(s.ctx);
        std::vector<std::size_t> idx(free.size());
        std::iota(idx.begin(), idx.end(), std::size_t{0});
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::size_t a, std::size_t b) { return level(c, free[a]) < level(c, free[b]); });
        Hz best = 0;
        for (std::size_t k : idx)
          if (fits_others(s.ctx, free[k])) {
            best = free[k];
            break;
          }
        if (best == 0) break;
        spares_.push_back({s.ctx, best});
        add_carrier(spare_id_ + static_cast<int>(spares_.size() - 1), best);
        b.hz.push_back(best);
      }
      backups_.push_back(std::move(b));
    }
  }

  // The rule that truly stops an unplaced channel of context ci beside the plan: for each cell
  // the first stage that refuses it (its own rules or another carrier's), and of those the last.
  std::string stopping_rule(int ci) {
    if (auto it = stop_rule_.find(ci); it != stop_rule_.end()) return it->second;
    Context& c = ctx(ci);
    std::vector<Grid> grids;
    std::vector<std::vector<std::uint8_t>> cells(std::size(STAGES));
    for (std::size_t s = 0; s < std::size(STAGES); ++s) {
      Grid g(c.judge.band_lo, c.judge.band_hi, c.rules.plan.step, cells[s]);
      if (!g.empty())
        mark_rules(g, c.rules.plan, c.judge.band_lo, c.judge.band_hi, 0, set_.frequencies(), opt_.occupied, STAGES[s]);
      grids.push_back(g);
    }
    int worst = -1;
    each_cell(c, [&](Hz f) {
      const Hz k = f / c.rules.plan.step;
      int own = CLEAR;
      for (std::size_t s = 0; s < grids.size() && own == CLEAR; ++s)
        if (!grids[s].empty() && k >= grids[s].k0() && k <= grids[s].k1() && grids[s].forbidden(k))
          own = static_cast<int>(s);
      if (own <= worst) return;
      worst = std::max(worst, std::min(own, others_stage(ci, f, worst)));
    });
    std::string rule = worst < 0 ? RULE_GRID : worst >= CLEAR ? RULE_IM3 : STAGE_RULES[worst];
    stop_rule_[ci] = rule;
    return rule;
  }

  WholePlan result() {
    stop_rule_.clear();
    WholePlan p;
    p.backups = backups_;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      const Slot& s = slots_[i];
      PlannedChannel c = planned_entry(in_[i], bands_[i], s.assigned);
      if (s.locked) {
        c.action = PlanAction::locked;
        c.why = "locked";
        if (s.ctx < 0) {
          c.why = "locked; " + current_rule_text(s.rule, c.current_hz, opt_.occupied);
        } else if (const int st = own_stage_at(s.ctx, s.assigned, static_cast<int>(i)); st != CLEAR) {
          c.rule = STAGE_RULES[st];
          c.why = std::string("locked, though ") + rule_text(c.rule);
        } else if (const std::string tv = current_rule_text(RULE_NO_WINDOW, c.current_hz, opt_.occupied);
                   tv != rule_text(RULE_NO_WINDOW)) {
          // Its window ignores the TV channel it was locked in; the crew should hear of it.
          c.rule = RULE_NO_WINDOW;
          c.why = "locked, though " + tv;
        }
      } else if (s.assigned == 0) {
        c.action = PlanAction::unplaced;
        if (s.ctx >= 0) {
          c.rule = stopping_rule(s.ctx);
          c.why = std::string("no frequency left: every one is ") + rule_text(c.rule);
        } else {
          c.rule = s.rule;
          c.why = std::string("cannot be placed: ") + rule_text(c.rule);
        }
      } else {
        describe_placed(c, s.clear, opt_.keep, s.rule);
        if (c.action == PlanAction::retune && opt_.keep && s.rule == RULE_NO_WINDOW)
          c.why = "current frequency is " + current_rule_text(s.rule, c.current_hz, opt_.occupied);
      }
      p.channels.push_back(std::move(c));
    }
    return p;
  }

  struct Spare {
    int ctx;
    Hz hz;
  };

  std::span<const PlanChannel> in_;
  const PlanOptions& opt_;
  std::vector<Context> ctxs_;
  int classes_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::string> bands_;
  CarrierSet set_;
  int fixed_id_ = 0, spare_id_ = 0;
  std::vector<Spare> spares_;
  std::vector<BandBackups> backups_;
  std::vector<std::vector<int>> orders_;
  std::vector<std::uint8_t> cells_;
  std::vector<std::size_t> order_;
  std::vector<double> keys_;
  std::vector<Hz> refused_;
  std::vector<int> at_, seen_;      // Pick::fewest: free-list index by grid cell, last weighing that counted each
  std::mt19937_64* rng_ = nullptr;  // for Pick::any
  Score best_{0, 0};
  std::vector<Hz> best_at_;
  std::unordered_map<int, std::string> stop_rule_;
  std::vector<std::pair<std::vector<int>, Range>> stretches_;
  bool stretches_ready_ = false;
  bool one_ = false;  // every series under the same rules
  std::chrono::steady_clock::time_point start_, round_start_;
};

}  // namespace

WholePlan plan_show(std::span<const PlanChannel> channels, const PlanOptions& options) {
  return Search(channels, options).run();
}

}  // namespace tess::rf
