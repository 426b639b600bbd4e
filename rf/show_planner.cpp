// A frequency list read back as a plan: each listed frequency goes to its channel and is checked
// by the engine's rules beside all the others, so a clash in another tool's plan is named. (The
// planner itself is in plan_search.cpp.)
#include "rf/show_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "rf/rule_grid.h"

namespace tess::rf {

// Works out which rules apply to each channel and matches the entries of a list to channels and
// spares, then tests the result on the tuning grid. The Planner constructor groups channels with
// equal rules into contexts and gives each channel a slot. from_list then runs in two passes: the
// first puts every listed frequency into state_, the second judges each slot beside all the
// others. That order matters, because a check made halfway would miss the carriers still to come.
// The checks share one cell buffer, so their grids are built one after another.
const char* action_name(PlanAction a) {
  switch (a) {
    case PlanAction::keep:
      return "keep";
    case PlanAction::retune:
      return "retune";
    case PlanAction::locked:
      return "locked";
    case PlanAction::unplaced:
      return "unplaced";
  }
  return "unplaced";
}

int WholePlan::placed() const {
  return static_cast<int>(
      std::count_if(channels.begin(), channels.end(), [](const PlannedChannel& c) { return c.planned_hz != 0; }));
}

// An empty band in the result means the frequency is zero, negative or beyond MAX_RF_HZ; the
// planner reads that as RULE_NO_BAND. A band with empty windows is a different case: the band is
// known, but nothing in it is legal.
ChannelRules channel_rules(const PlanChannel& ch, const PlanOptions& options) {
  ChannelRules r;
  const Band* band = band_for(ch.model, ch.current_hz, options.code);
  r.plan = plan_for(band, options.hd);
  if (ch.current_hz == 0 || ch.current_hz > MAX_RF_HZ || ch.current_hz < 0) return r;  // no band known
  r.windows = legal_ranges_hz(ch.model, ch.current_hz, options.occupied, options.code);
  if (band != nullptr) {
    const auto key = series_key(ch.model);
    r.band = std::string(key ? *key : "") + " " + std::string(band->band);
  } else {
    r.band = "generic";
  }
  return r;
}

// The texts are joined on after "current frequency is " or "from the imported list, but ", so they
// start in lower case and have no full stop. A name that is not listed here gives an empty text.
const char* rule_text(const std::string& rule) {
  if (rule == RULE_NO_BAND) return "the unit reports no frequency, so its band is unknown";
  if (rule == RULE_NO_WINDOW) return "outside every legal window of its band";
  if (rule == RULE_GRID) return "off the band's tuning grid";
  if (rule == RULE_TV) return "on the edge of an occupied TV channel";
  if (rule == RULE_SPACING) return "too close to another carrier";
  if (rule == RULE_IM2) return "on a two-transmitter intermodulation product";
  if (rule == RULE_IM3) return "on a three-transmitter intermodulation product";
  return "";
}

// Names the TV channel only for RULE_NO_WINDOW and only when that channel is in occupied: 485 MHz
// with 16 occupied gives "inside TV 16 near the venue". Everything else gets the general text.
std::string current_rule_text(const std::string& rule, Hz current_hz, const std::vector<int>& occupied) {
  if (rule == RULE_NO_WINDOW && current_hz > 0)
    if (const auto tv = channel_for_hz(current_hz);
        tv && std::find(occupied.begin(), occupied.end(), *tv) != occupied.end())
      return "inside TV " + std::to_string(*tv) + " near the venue";
  return rule_text(rule);
}

PlannedChannel planned_entry(const PlanChannel& in, const std::string& band, Hz planned_hz) {
  PlannedChannel c;
  c.key = in.key;
  c.name = in.name;
  c.model = in.model;
  c.band = band;
  c.current_hz = in.current_hz;
  c.planned_hz = planned_hz;
  return c;
}

// Expects a placed channel: with both frequencies 0 the first test would call it kept. A kept
// channel's rule is left untouched. For a moved one, an empty rule means nothing stopped its old
// frequency, so the reason given is that another channel took it.
void describe_placed(PlannedChannel& c, bool clear, bool keep, const std::string& rule) {
  if (c.planned_hz == c.current_hz) {
    c.action = PlanAction::keep;
    c.why = !keep   ? "planned on its current frequency"
            : clear ? "clear where it is"
                    : "clear once the channels it clashed with move";
    return;
  }
  c.action = PlanAction::retune;
  c.rule = rule;
  if (!keep)
    c.why = "replanned from scratch";
  else if (!rule.empty())
    c.why = std::string("current frequency is ") + rule_text(rule);
  else
    c.why = "its frequency went to a channel with less room";
}

// Channels that compare equal are checked with the rules of the first one. A Plan field that
// changes which cells are clear has to be compared here too, or channels with different rules
// would share a context.
bool same_rules(const ChannelRules& a, const ChannelRules& b) {
  return a.band == b.band && a.windows == b.windows && a.plan.step == b.plan.step && a.plan.spacing == b.plan.spacing &&
         a.plan.sp == b.plan.sp && a.plan.hd == b.plan.hd;
}

namespace {

// Paired by index with STAGE_RULES, and ordered from the fewest rules to all of them, so the first
// stage that marks a cell names its rule.
constexpr RuleStage STAGES[] = {RuleStage::tv_edge, RuleStage::spacing, RuleStage::two_tx, RuleStage::three_tx};
constexpr const char* STAGE_RULES[] = {RULE_TV, RULE_SPACING, RULE_IM2, RULE_IM3};

// Channels sharing band, windows and rules see the same free cells; they share one context.
struct Context {
  ChannelRules rules;
  Hz band_lo = 0, band_hi = 0;
  std::uint64_t version = 0;  // assignment the cached free cells belong to
  std::vector<Hz> free;
};

struct Slot {
  int ctx = -1;  // -1: no rules to place it by
  Hz assigned = 0;
  bool locked = false;
  bool clear = false;
  std::string rule;
};

struct State {
  std::vector<Slot> slots;
  std::vector<Hz> backups;
  std::uint64_t version = 0;
};

class Planner {
 public:
  Planner(std::span<const PlanChannel> in, const PlanOptions& opt) : in_(in), opt_(opt) {
    state_.slots.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      ChannelRules r = channel_rules(in[i], opt);
      Slot& s = state_.slots[i];
      if (r.band.empty()) {
        s.rule = RULE_NO_BAND;
      } else if (r.windows.empty() || r.plan.step <= 0) {
        s.rule = RULE_NO_WINDOW;
      } else {
        s.ctx = context_for(std::move(r));
      }
      // r was moved into context_for when a context was found, so the band must then be read back
      // from the context. Without a context r is still whole. One entry is added per channel,
      // which keeps bands_ in step with in_.
      bands_.push_back(s.ctx >= 0 ? ctxs_[static_cast<std::size_t>(s.ctx)].rules.band : r.band);
      // A lock without a usable frequency has nothing to hold, so such a slot stays unlocked and
      // unassigned.
      if (in[i].locked && in[i].current_hz > 0 && in[i].current_hz <= MAX_RF_HZ) {
        s.locked = true;
        s.assigned = in[i].current_hz;
      }
    }
    bump();
  }

  ListPlan from_list(std::span<const ListEntry> entries) {
    ListPlan out;
    std::vector<bool> taken(in_.size(), false);
    auto take = [&](std::size_t i, Hz hz) {
      taken[i] = true;
      state_.slots[i].assigned = hz;
      state_.slots[i].locked = false;
    };
    // Drops what the constructor assigned to locked channels: only the list decides who is on the
    // air, so a locked channel it leaves out is no carrier in the checks.
    for (Slot& sl : state_.slots) sl.assigned = 0, sl.locked = false;
    std::vector<std::pair<std::string, Hz>> spares;
    for (const ListEntry& e : entries) {
      // Stops at the first channel not yet taken, so two entries with the same name go to two
      // channels of that name in input order. An entry without a name matches nobody.
      std::size_t hit = NOBODY;
      for (std::size_t i = 0; i < in_.size() && hit == NOBODY; ++i)
        if (!taken[i] && !e.name.empty() && (in_[i].name == e.name || in_[i].key == e.name)) hit = i;
      if (hit != NOBODY) {
        take(hit, e.hz);
      } else if (e.name.rfind("Backup ", 0) == 0 && e.name.find_last_of(' ') > 7) {
        // "Backup " is 7 characters long and the band ends at the last space. In "Backup
        // Shure/ULXD G50 2" that space is at 21, so 14 characters from 7 give "Shure/ULXD G50".
        // "Backup 1" has its last space at 6 and counts as unmatched.
        spares.emplace_back(e.name.substr(7, e.name.find_last_of(' ') - 7), e.hz);
      } else {
        ++out.unmatched;
      }
    }
    for (const auto& spare : spares) {
      const std::string& band = spare.first;
      const Hz hz = spare.second;
      auto ctx = std::find_if(ctxs_.begin(), ctxs_.end(), [&](const Context& c) { return c.rules.band == band; });
      if (ctx == ctxs_.end()) {
        ++out.unmatched;
        continue;
      }
      // Each spare is stored twice: here as a carrier the channels are checked against, and in
      // backups_ by band for the finished plan.
      state_.backups.push_back(hz);
      backup_ctx_.push_back(static_cast<int>(ctx - ctxs_.begin()));
      auto b = std::find_if(backups_.begin(), backups_.end(), [&](const BandBackups& x) { return x.band == band; });
      if (b == backups_.end()) b = backups_.insert(backups_.end(), BandBackups{band, {}});
      b->hz.push_back(hz);
    }
    bump();
    out.plan = result();
    for (std::size_t i = 0; i < in_.size(); ++i) {
      PlannedChannel& c = out.plan.channels[i];
      if (!taken[i]) {
        c.action = PlanAction::unplaced;
        c.planned_hz = 0;
        c.rule.clear();
        c.why = "not in the imported list";
        continue;
      }
      c.action = c.planned_hz == c.current_hz ? PlanAction::keep : PlanAction::retune;
      c.rule.clear();
      c.why = "from the imported list";
      const Slot& s = state_.slots[i];
      // A channel without a context has no rules to be judged by, so its listed frequency is taken
      // as it is. It still counts as a carrier when the others are checked.
      if (s.ctx >= 0) {
        // Leaves out this slot, not this frequency, so two channels listed on the same frequency
        // still see each other.
        const std::vector<Hz> others = carriers(i);
        c.rule = stopped_by(ctxs_[static_cast<std::size_t>(s.ctx)], s.assigned, others, true);
        if (!c.rule.empty()) c.why = std::string("from the imported list, but ") + rule_text(c.rule);
      }
    }
    return out;
  }

 private:
  int context_for(ChannelRules r) {
    for (std::size_t i = 0; i < ctxs_.size(); ++i) {
      const ChannelRules& c = ctxs_[i].rules;
      if (same_rules(c, r)) return static_cast<int>(i);
    }
    Context c;
    // Needs at least one window, which the constructor checks before calling. The span covers all
    // windows and the gaps between them: 482-488 and 506-512 MHz give 482-512. The windows must be
    // read before r is moved away below.
    c.band_lo = r.windows.front().lo;
    c.band_hi = r.windows.front().hi;
    for (const Range& w : r.windows) c.band_lo = std::min(c.band_lo, w.lo), c.band_hi = std::max(c.band_hi, w.hi);
    c.rules = std::move(r);
    ctxs_.push_back(std::move(c));
    return static_cast<int>(ctxs_.size() - 1);
  }

  void bump() { state_.version = ++versions_; }
  void assign(std::size_t i, Hz hz) {
    state_.slots[i].assigned = hz;
    bump();
  }
  void unassign(std::size_t i) {
    state_.slots[i].assigned = 0;
    bump();
  }
  static int placed(const State& s) {
    return static_cast<int>(
        std::count_if(s.slots.begin(), s.slots.end(), [](const Slot& x) { return x.assigned != 0; }));
  }
  bool movable(std::size_t i) const { return !state_.slots[i].locked && state_.slots[i].ctx >= 0; }

  // Every carrier of the plan but slot `except`'s own.
  std::vector<Hz> carriers(std::size_t except) const {
    std::vector<Hz> out(opt_.fixed_hz.begin(), opt_.fixed_hz.end());
    out.insert(out.end(), state_.backups.begin(), state_.backups.end());
    for (std::size_t i = 0; i < state_.slots.size(); ++i)
      if (i != except && state_.slots[i].assigned != 0) out.push_back(state_.slots[i].assigned);
    return out;
  }
  static constexpr std::size_t NOBODY = static_cast<std::size_t>(-1);

  // The engine's verdict on every cell of the context beside `others`.
  Grid rule_grid(const Context& c, std::span<const Hz> others, RuleStage upto) {
    // The grid writes into cells_ and keeps a reference to it, so building the next grid wipes the
    // one before. Never hold two at once.
    Grid g(c.band_lo, c.band_hi, c.rules.plan.step, cells_);
    if (!g.empty()) mark_rules(g, c.rules.plan, c.band_lo, c.band_hi, 0, others, opt_.occupied, upto);
    return g;
  }
  // The grid also covers the gaps between windows, so a cell it leaves unmarked may still be
  // illegal; this test rules those out. Both window edges count as inside.
  bool on_grid_in_window(const Context& c, Hz f) const {
    if (f % c.rules.plan.step != 0) return false;
    return std::any_of(c.rules.windows.begin(), c.rules.windows.end(),
                       [&](const Range& w) { return f >= w.lo && f <= w.hi; });
  }
  // Whether f passes every rule of context c beside others; otherwise the rule that stops it.
  std::string stopped_by(const Context& c, Hz f, std::span<const Hz> others, bool name_it) {
    // These two tests must come before any grid lookup. They make f / step exact and keep it
    // between k0 and k1, and forbidden() does not check its index. With a 25 kHz step, 500.010 MHz
    // leaves 10 kHz over and stops here.
    if (f % c.rules.plan.step != 0) return RULE_GRID;
    if (!on_grid_in_window(c, f)) return RULE_NO_WINDOW;
    {
      Grid g = rule_grid(c, others, RuleStage::three_tx);
      if (!g.forbidden(f / c.rules.plan.step)) return {};
      // Without name_it the answer only means "stopped", whichever rule did it, and saves building
      // the grids below.
      if (!name_it) return RULE_IM3;
    }
    for (std::size_t s = 0; s < std::size(STAGES); ++s) {
      // Stages add up, so the first grid that marks the cell gives the rule. For 500.1 MHz beside
      // 500.0 MHz on ULXD4, the TV stage leaves it clear and the spacing stage, index 1, marks it:
      // RULE_SPACING.
      Grid g = rule_grid(c, others, STAGES[s]);
      if (g.forbidden(f / c.rules.plan.step)) return STAGE_RULES[s];
    }
    return RULE_IM3;
  }

  // The channels as planned; from_list sets what each one's action and reason are.
  WholePlan result() {
    WholePlan p;
    p.backups = backups_;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      p.channels.push_back(planned_entry(in_[i], bands_[i], state_.slots[i].assigned));
    }
    return p;
  }

  // in_ and opt_ only refer to the caller's data, which must outlive the planner.
  std::span<const PlanChannel> in_;
  const PlanOptions& opt_;
  std::vector<Context> ctxs_;
  std::vector<std::string> bands_;
  std::vector<BandBackups> backups_;
  std::vector<int> backup_ctx_;  // the context each spare was placed by
  std::vector<std::uint8_t> cells_;
  State state_;
  std::uint64_t versions_ = 0;
};

}  // namespace

ListPlan plan_from_list(std::span<const PlanChannel> channels, std::span<const ListEntry> entries,
                        const PlanOptions& options) {
  // The planner lives only for this expression, and the returned plan holds its own copies of
  // names and frequencies.
  return Planner(channels, options).from_list(entries);
}

}  // namespace tess::rf
