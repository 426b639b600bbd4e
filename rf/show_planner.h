// The whole-show frequency plan: every channel of the rig placed at once on the engine's grid
// under the engine's own rules (rule_grid.h), so each planned frequency would also pass the
// per-channel engine against all the others. A pure function of its arguments: the same input
// always gives the same plan.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "rf/suggest.h"

namespace tess::rf {

struct PlanChannel {
  std::string key;   // "device:channel", the card
  std::string name;  // the channel's name, for lists
  std::string model;
  Hz current_hz = 0;  // 0: the unit reports no frequency
  bool locked = false;
};

struct WholePlan;

struct PlanOptions {
  std::string code = "US";
  std::vector<int> occupied;  // occupied TV channels of the venue
  bool hd = false;
  bool keep = true;          // keep current frequencies where they are clear
  int backups = 0;           // spare frequencies per band
  std::vector<Hz> fixed_hz;  // other carriers the plan must stay clear of
  ScanFn scan;               // measured level, lower is preferred
  // Search past the deterministic plan for this long (seconds; 0: none), handing every better
  // plan to `progress` as it is found; `stop` ends the search early.
  double search_s = 0;
  std::function<void(const WholePlan&)> progress;
  std::function<bool()> stop;
};

enum class PlanAction { keep, retune, locked, unplaced };
const char* action_name(PlanAction a);  // "keep", "retune", "locked", "unplaced"

// The rule names of `rule`, first to last stage.
inline constexpr const char* RULE_NO_BAND = "no_band";
inline constexpr const char* RULE_NO_WINDOW = "no_window";
inline constexpr const char* RULE_GRID = "grid";
inline constexpr const char* RULE_TV = "tv_edge";
inline constexpr const char* RULE_SPACING = "spacing";
inline constexpr const char* RULE_IM2 = "intermod_2tx";
inline constexpr const char* RULE_IM3 = "intermod_3tx";
// The rule in words, for the table ("too close to another carrier").
const char* rule_text(const std::string& rule);
// What a rule says about a channel's current frequency: outside the legal windows because it
// lies in a TV channel the venue receives says which ("inside TV 20 near the venue").
std::string current_rule_text(const std::string& rule, Hz current_hz, const std::vector<int>& occupied);

struct PlannedChannel {
  std::string key, name, model;
  std::string band;  // "Shure/ULXD G50"; "generic" for a unit without a profile; "" unknown
  Hz current_hz = 0;
  Hz planned_hz = 0;  // 0 when unplaced
  PlanAction action = PlanAction::unplaced;
  std::string rule;  // what stopped the current frequency (retune) or every frequency (unplaced)
  std::string why;   // one line for the table
};

struct BandBackups {
  std::string band;
  std::vector<Hz> hz;
};

struct WholePlan {
  std::vector<PlannedChannel> channels;  // input order
  std::vector<BandBackups> backups;      // bands in order of their first channel
  int placed() const;                    // channels with a planned frequency
};

// The plan's row of a channel, before its action and reason are known.
PlannedChannel planned_entry(const PlanChannel& in, const std::string& band, Hz planned_hz);
// Action and why of a placed channel: keep (on its current frequency) or retune, with the rule
// that stopped its current frequency.
void describe_placed(PlannedChannel& c, bool clear, bool keep, const std::string& rule);

// Greedy placements in several orders (the best kept, so never worse than any of them), a
// bounded ruin-and-recreate, an exact search of each small stretch of band (series without
// three-transmitter guards), then every channel that still fits beside the result; with
// search_s, more ruin-and-recreate until the time is up. Deterministic when search_s is 0.
WholePlan plan_show(std::span<const PlanChannel> channels, const PlanOptions& options);

// A frequency list (another tool's, or ours read back) as the plan: each entry goes to the
// channel of that name (or card key), first match first; "Backup <band> <n>" entries become
// that band's spares. Every listed frequency is checked by the same rules, and a clash named.
struct ListEntry {
  std::string name;
  Hz hz = 0;
};
struct ListPlan {
  WholePlan plan;
  std::size_t unmatched = 0;  // entries no channel took
};
ListPlan plan_from_list(std::span<const PlanChannel> channels, std::span<const ListEntry> entries,
                        const PlanOptions& options);

// The windows and rules the planner and the engine apply to a channel, as the planner sees it
// (tests check plans against these with the slow rules).
struct ChannelRules {
  Plan plan;
  std::vector<Range> windows;
  std::string band;
};
ChannelRules channel_rules(const PlanChannel& ch, const PlanOptions& options);
// Same band, windows and rules: channels that see the same free cells.
bool same_rules(const ChannelRules& a, const ChannelRules& b);

}  // namespace tess::rf
