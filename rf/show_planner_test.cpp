#include "rf/show_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "rf/slow_rules_test.h"
#include "tests/support/sanitizers.h"

namespace tess::rf {
namespace {

PlanChannel chan(std::string model, Hz cur, bool locked = false) {
  static int serial = 0;
  ++serial;
  return {"10.0.0." + std::to_string(serial) + ":1", "Ch " + std::to_string(serial), std::move(model), cur, locked};
}

// Every carrier of the plan: planned channels, spares and the fixed ones.
std::vector<Hz> plan_carriers(const WholePlan& p, const PlanOptions& o) {
  std::vector<Hz> all(o.fixed_hz.begin(), o.fixed_hz.end());
  for (const PlannedChannel& c : p.channels)
    if (c.planned_hz != 0) all.push_back(c.planned_hz);
  for (const BandBackups& b : p.backups) all.insert(all.end(), b.hz.begin(), b.hz.end());
  return all;
}
std::vector<Hz> without_one(std::vector<Hz> v, Hz f) {
  if (auto it = std::find(v.begin(), v.end(), f); it != v.end()) v.erase(it);
  return v;
}

// Whether channel i back on its current frequency would break another carrier of the plan,
// each judged by its own rules.
bool breaks_someone(std::span<const PlanChannel> in, const PlanOptions& o, const WholePlan& p, std::size_t i) {
  WholePlan q = p;
  q.channels[i].planned_hz = in[i].current_hz;
  const std::vector<Hz> all = plan_carriers(q, o);
  for (std::size_t j = 0; j < in.size(); ++j) {
    const Hz f = q.channels[j].planned_hz;
    if (j == i || f == 0) continue;
    const ChannelRules r = channel_rules(in[j], o);
    if (r.windows.empty()) continue;
    const SlowRules before(r.plan, r.windows, 0, without_one(plan_carriers(p, o), f), o.occupied);
    const SlowRules after(r.plan, r.windows, 0, without_one(all, f), o.occupied);
    if (before.clear(f) && !after.clear(f)) return true;
  }
  return false;
}

// What must hold for every plan, checked by the slow rules: each planned or spare frequency is
// an engine candidate beside all the other carriers; locked channels stay; with keep, every
// channel already clear beside all current frequencies stays.
void expect_sound(std::span<const PlanChannel> in, const PlanOptions& o, const WholePlan& p) {
  ASSERT_EQ(p.channels.size(), in.size());
  const std::vector<Hz> all = plan_carriers(p, o);
  std::vector<Hz> current(o.fixed_hz.begin(), o.fixed_hz.end());
  for (const PlanChannel& c : in)
    if (c.current_hz != 0) current.push_back(c.current_hz);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const PlannedChannel& c = p.channels[i];
    SCOPED_TRACE(c.key + " " + in[i].model + " cur " + std::to_string(in[i].current_hz) + " planned " +
                 std::to_string(c.planned_hz) + " " + action_name(c.action) + " " + c.why);
    EXPECT_EQ(c.key, in[i].key);
    const ChannelRules r = channel_rules(in[i], o);
    if (in[i].locked && in[i].current_hz != 0) {
      EXPECT_EQ(c.planned_hz, in[i].current_hz);
      EXPECT_EQ(c.action, PlanAction::locked);
      // A locked channel is a fixed carrier: whatever the plan adds must leave it clear.
      if (!r.windows.empty()) {
        std::vector<Hz> fixed(o.fixed_hz.begin(), o.fixed_hz.end());
        for (const PlanChannel& l : in)
          if (l.locked && l.current_hz != 0) fixed.push_back(l.current_hz);
        const SlowRules alone(r.plan, r.windows, 0, without_one(fixed, c.planned_hz), o.occupied);
        const SlowRules planned(r.plan, r.windows, 0, without_one(all, c.planned_hz), o.occupied);
        if (alone.clear(c.planned_hz)) EXPECT_TRUE(planned.clear(c.planned_hz)) << "the plan broke a locked channel";
      }
      continue;
    }
    if (c.planned_hz == 0) {
      EXPECT_EQ(c.action, PlanAction::unplaced);
      EXPECT_FALSE(c.rule.empty());
    } else {
      const SlowRules rules(r.plan, r.windows, 0, without_one(all, c.planned_hz), o.occupied);
      EXPECT_TRUE(rules.candidate(c.planned_hz));
      EXPECT_EQ(c.action, c.planned_hz == in[i].current_hz ? PlanAction::keep : PlanAction::retune);
    }
    if (o.keep && in[i].current_hz != 0 && !r.windows.empty()) {
      const SlowRules before(r.plan, r.windows, 0, without_one(current, in[i].current_hz), o.occupied);
      if (before.candidate(in[i].current_hz) && c.planned_hz != in[i].current_hz) {
        // It may move only when its frequency would break another carrier of the plan.
        EXPECT_TRUE(breaks_someone(in, o, p, i)) << "an already clear channel moved";
      }
    }
  }
  for (const BandBackups& b : p.backups) {
    const auto owner =
        std::find_if(p.channels.begin(), p.channels.end(), [&](const PlannedChannel& c) { return c.band == b.band; });
    ASSERT_NE(owner, p.channels.end());
    const ChannelRules r = channel_rules(in[static_cast<std::size_t>(owner - p.channels.begin())], o);
    for (Hz f : b.hz) EXPECT_TRUE(SlowRules(r.plan, r.windows, 0, without_one(all, f), o.occupied).candidate(f)) << f;
  }
}

TEST(ShowPlanner, RandomShowsPassTheSlowRules) {
  std::mt19937_64 rng(2026'12'21);
  auto pick = [&](long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };
  const char* models[] = {"ULXD4", "P10T", "EW 300 G3", "SLXD4", "MysteryMic", "EM 6000", "AD4D", "QLXD4", ""};
  const char* codes[] = {"US", "US", "US", "CA", "AU", "GB"};
  int placed = 0, retuned = 0, unplaced = 0, kept = 0;
  // A sanitizer looks for bad memory and races, which a sixteenth of the shows reach as well
  // (three of them crowded); the sanitized planner runs many times slower than the plain one.
#ifdef TESS_UNDER_SANITIZER
  const int rounds = 60;
#else
  const int rounds = 1000;
#endif
  for (int round = 0; round < rounds; ++round) {
    PlanOptions o;
    o.code = codes[pick(0, std::size(codes) - 1)];
    o.hd = pick(0, 4) == 0;
    o.keep = pick(0, 3) != 0;
    o.backups = static_cast<int>(pick(0, 2));
    for (int ch = 14; ch <= 36; ++ch)
      if (pick(0, 4) == 0) o.occupied.push_back(ch);
    const Range area = o.code == "AU" ? Range{520000000, 694000000} : Range{470000000, 608000000};
    // Crowded rounds put many channels of one series into one band; the rest mix everything.
    const bool crowded = round % 20 == 0;
    const Hz centre = pick(area.lo + 10000000, area.hi - 10000000) / 25000 * 25000;
    std::vector<PlanChannel> in;
    for (int i = static_cast<int>(crowded ? pick(16, 28) : pick(0, 10)); i > 0; --i) {
      const char* model = crowded ? "ULXD4" : models[pick(0, std::size(models) - 1)];
      Hz cur = pick(0, 12) == 0 ? 0 : centre + pick(-8000000, 8000000);
      if (pick(0, 2)) cur -= cur % 25000;
      if (!in.empty() && pick(0, 6) == 0) cur = in[static_cast<std::size_t>(pick(0, in.size() - 1))].current_hz;
      in.push_back(chan(model, cur, pick(0, 8) == 0));
    }
    if (pick(0, 3) == 0) o.fixed_hz.push_back(centre + pick(-2000000, 2000000) / 25000 * 25000);
    if (pick(0, 2) == 0)
      o.scan = [](Hz hz) -> std::optional<double> {
        const unsigned h = static_cast<unsigned>((hz / 25000) * 2654435761u);
        if (h % 7 == 0) return std::nullopt;
        if (h % 31 == 0) return std::nan("");
        return -110.0 + static_cast<double>(h % 4) * 5.0;
      };
    SCOPED_TRACE("round " + std::to_string(round) + " " + o.code);
    const WholePlan p = plan_show(in, o);
    ASSERT_NO_FATAL_FAILURE(expect_sound(in, o, p));
    if (::testing::Test::HasFailure()) return;
    // The same input gives the same plan.
    const WholePlan again = plan_show(in, o);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(again.channels[i].planned_hz, p.channels[i].planned_hz);
    for (const PlannedChannel& c : p.channels) {
      placed += c.planned_hz != 0;
      retuned += c.action == PlanAction::retune;
      unplaced += c.action == PlanAction::unplaced;
      kept += c.action == PlanAction::keep;
    }
  }
  // The scenarios must reach every outcome, or the checks above prove little.
  EXPECT_GT(placed, rounds);
  EXPECT_GT(retuned, rounds * 3 / 10);
  EXPECT_GT(kept, rounds * 3 / 10);
  EXPECT_GT(unplaced, rounds / 20);
}

TEST(ShowPlanner, NoChannelsNoPlan) {
  PlanOptions o;
  o.backups = 3;
  const WholePlan p = plan_show({}, o);
  EXPECT_TRUE(p.channels.empty());
  EXPECT_TRUE(p.backups.empty());
}

TEST(ShowPlanner, UnitsWithoutAKnownBand) {
  const std::vector<PlanChannel> in = {chan("ULXD4", 0), chan("MysteryMic", 550000000), chan("ULXD4", 0, true),
                                       chan("ULXD4", 505000000)};
  PlanOptions o;
  o.backups = 1;
  const WholePlan p = plan_show(in, o);
  expect_sound(in, o, p);
  EXPECT_EQ(p.channels[0].action, PlanAction::unplaced);
  EXPECT_EQ(p.channels[0].rule, RULE_NO_BAND);
  EXPECT_EQ(p.channels[2].action, PlanAction::unplaced) << "locked without a frequency has nothing to hold";
  // Without a profile the engine's generic plan: within 30 MHz of where the unit is.
  EXPECT_EQ(p.channels[1].band, "generic");
  EXPECT_NE(p.channels[1].planned_hz, 0);
  // Spares only for bands with a profile.
  ASSERT_EQ(p.backups.size(), 1u);
  EXPECT_EQ(p.backups[0].band, "Shure/ULXD G53");
}

TEST(ShowPlanner, TheRuleThatStoppedAChannel) {
  struct Case {
    const char* what;
    std::vector<int> occupied;
    int count;
    const char* code;
    const char* rule;
  };
  std::vector<int> all;
  for (int ch = 14; ch <= 36; ++ch) all.push_back(ch);
  // G50 minus every TV channel but 16 (482-488 MHz): 6 MHz for 24 channels.
  std::vector<int> one_left = all;
  one_left.erase(std::find(one_left.begin(), one_left.end(), 16));
  const std::vector<Case> cases = {
      {"every TV channel occupied", all, 2, "US", RULE_NO_WINDOW},
      {"licensed country", {}, 2, "GB", RULE_NO_WINDOW},
      // Spacing or intermodulation, whichever the slow rules find last stops a cell (below).
      {"one TV channel for three dozen", one_left, 36, "US", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PlanChannel> in;
    for (int i = 0; i < c.count; ++i) in.push_back(chan("ULXD4", 485000000));
    PlanOptions o;
    o.code = c.code;
    o.occupied = c.occupied;
    const WholePlan p = plan_show(in, o);
    expect_sound(in, o, p);
    const auto out = std::find_if(p.channels.begin(), p.channels.end(),
                                  [](const PlannedChannel& x) { return x.action == PlanAction::unplaced; });
    ASSERT_NE(out, p.channels.end());
    if (c.rule) {
      EXPECT_EQ(out->rule, c.rule) << out->why;
      continue;
    }
    // Every cell is refused beside the plan; when spacing alone leaves one, what stops it is a
    // product, otherwise spacing.
    const ChannelRules r = channel_rules(in[0], o);
    Plan spacing_only = r.plan;
    spacing_only.sp = {};
    spacing_only.sp.ch_ch = r.plan.sp.ch_ch;
    const std::vector<Hz> all = plan_carriers(p, o);
    const SlowRules full(r.plan, r.windows, 0, all, o.occupied), spaced(spacing_only, r.windows, 0, all, o.occupied);
    bool spacing_leaves_one = false;
    for (Hz f = 482000000; f <= 488000000; f += r.plan.step) {
      EXPECT_FALSE(full.candidate(f)) << f;
      spacing_leaves_one = spacing_leaves_one || spaced.candidate(f);
    }
    EXPECT_EQ(out->rule, spacing_leaves_one ? RULE_IM2 : RULE_SPACING) << out->why;
  }
}

TEST(ShowPlanner, AChannelInsideALocalTvChannelIsToldWhich) {
  // 485 MHz lies in US TV 16 (482-488 MHz).
  struct Case {
    const char* what;
    std::vector<int> occupied;
    bool locked;
    const char* why;
  } cases[] = {
      {"moved off a received TV channel", {16}, false, "current frequency is inside TV 16 near the venue"},
      {"locked there", {16}, true, "locked, though inside TV 16 near the venue"},
      {"a TV channel that is not received", {20}, false, "clear where it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PlanChannel> in = {chan("ULXD4", 485000000, c.locked)};
    PlanOptions o;
    o.code = "US";
    o.occupied = c.occupied;
    const WholePlan p = plan_show(in, o);
    expect_sound(in, o, p);
    ASSERT_EQ(p.channels.size(), 1u);
    EXPECT_EQ(p.channels[0].why, c.why);
  }
}

TEST(ShowPlanner, KeepsWhatIsClearAndMovesWhatClashes) {
  // Two channels 100 kHz apart clash; the third is clear. The clear one keeps, one of the
  // pair keeps, the other moves; with keep off the clear one may move too, locked never.
  const std::vector<PlanChannel> in = {chan("ULXD4", 500000000), chan("ULXD4", 500100000),
                                       chan("ULXD4", 520000000, true), chan("ULXD4", 505000000)};
  PlanOptions o;
  const WholePlan p = plan_show(in, o);
  expect_sound(in, o, p);
  EXPECT_EQ(p.channels[0].action, PlanAction::keep);
  EXPECT_EQ(p.channels[1].action, PlanAction::retune);
  EXPECT_EQ(p.channels[1].rule, RULE_SPACING);
  EXPECT_EQ(p.channels[2].action, PlanAction::locked);
  EXPECT_EQ(p.channels[3].action, PlanAction::keep);
  EXPECT_EQ(p.channels[3].why, "clear where it is");
}

// The per-channel engine asked for each channel in card order, each time beside the answers
// taken so far (the rig's own clashing frequencies left out, the engine's best case), taking
// its first suggestion; returns how many end up clear of all the others.
int engine_in_card_order(const std::vector<PlanChannel>& in, const PlanOptions& o) {
  std::vector<Hz> taken;
  std::vector<std::size_t> who;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto s = suggest_frequencies(in[i].model, in[i].current_hz, taken, o.occupied, o.scan, 1, o.code, o.hd);
    if (!s.empty()) taken.push_back(s[0].hz), who.push_back(i);
  }
  int placed = 0;
  for (std::size_t n = 0; n < taken.size(); ++n) {
    const ChannelRules r = channel_rules(in[who[n]], o);
    placed += SlowRules(r.plan, r.windows, 0, without_one(taken, taken[n]), o.occupied).candidate(taken[n]);
  }
  return placed;
}

TEST(ShowPlanner, CrowdedBandPlacesAtLeastAsManyAsAskingOneByOne) {
  // 32 channels of one series in two free TV channels (482-488 and 506-512 MHz).
  PlanOptions o;
  for (int ch = 14; ch <= 36; ++ch)
    if (ch != 16 && ch != 20) o.occupied.push_back(ch);
  std::mt19937_64 rng(32);
  std::vector<PlanChannel> in;
  for (int i = 0; i < 32; ++i) {
    const Hz lo = i % 2 ? 506000000 : 482000000;
    in.push_back(chan("ULXD4", lo + std::uniform_int_distribution<Hz>(1, 239)(rng) * 25000));
  }
  const WholePlan p = plan_show(in, o);
  expect_sound(in, o, p);
  const int engine = engine_in_card_order(in, o);
  EXPECT_GE(p.placed(), engine);
  EXPECT_GT(engine, 0);
  // An exhaustive search of each stretch outside this suite found that no plan holds more than
  // 28; a plain local search stops one short, so the deterministic plan must reach it.
  EXPECT_EQ(p.placed(), 28);
}

}  // namespace
}  // namespace tess::rf

namespace tess::rf {
namespace {

// A left-out channel has no cell left: each cell of its windows is refused by its own rules or
// would break another carrier of the plan (each judged by its own rules).
TEST(ShowPlanner, LeftOutChannelsFitNowhere) {
  const char* models[] = {"ULXD4", "P10T", "SLXD4", "EW 300 G3", "EM 6000", "AD4D"};
  std::mt19937_64 rng(77);
  std::vector<PlanChannel> in;
  for (int i = 0; i < 36; ++i)
    in.push_back(chan(models[i % 6],
                      std::uniform_int_distribution<Hz>(560000000 / 25000, 566000000 / 25000)(rng) * 25000,
                      i % 9 == 4));
  PlanOptions o;
  for (int ch = 14; ch <= 36; ++ch)
    if (ch != 29 && ch != 30) o.occupied.push_back(ch);
  const WholePlan p = plan_show(in, o);
  expect_sound(in, o, p);
  const std::vector<Hz> all = plan_carriers(p, o);
  int left = 0, fits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (p.channels[i].action != PlanAction::unplaced) continue;
    ++left;
    const ChannelRules r = channel_rules(in[i], o);
    const SlowRules own(r.plan, r.windows, 0, all, o.occupied);
    for (Hz c : own.cells()) {
      if (!own.clear(c)) continue;
      std::vector<Hz> with = all;
      with.push_back(c);
      bool breaks = false;
      for (std::size_t j = 0; j < in.size() && !breaks; ++j) {
        const Hz f = p.channels[j].planned_hz;
        if (f == 0) continue;
        const ChannelRules rj = channel_rules(in[j], o);
        if (rj.windows.empty()) continue;
        const bool before = SlowRules(rj.plan, rj.windows, 0, without_one(all, f), o.occupied).clear(f);
        breaks = before && !SlowRules(rj.plan, rj.windows, 0, without_one(with, f), o.occupied).clear(f);
      }
      if (!breaks) {
        ++fits;
        ADD_FAILURE() << p.channels[i].key << " fits at " << c << " yet " << p.channels[i].why;
        break;
      }
    }
  }
  EXPECT_GT(left, 0) << "the rig must be too full for every channel";
  EXPECT_EQ(fits, 0);
}

// High Density checks spacing only: a rig that fits by spacing is placed whole, mixed series
// and three-transmitter profiles included.
TEST(ShowPlanner, HighDensityPlacesWhatSpacingAllows) {
  const char* models[] = {"ULXD4", "P10T", "EW 300 G3", "SLXD4"};
  std::vector<PlanChannel> in;
  for (int i = 0; i < 80; ++i) in.push_back(chan(models[i % 4], 566000000 + (i % 7) * 25000, i == 9));
  PlanOptions o;
  o.hd = true;
  const WholePlan p = plan_show(in, o);
  expect_sound(in, o, p);
  EXPECT_EQ(p.placed(), 80);
}

// The search hands over better plans as it goes, each sound, and stops when told to.
TEST(ShowPlanner, SearchStreamsBetterPlansAndStops) {
  PlanOptions o;
  for (int ch = 14; ch <= 36; ++ch)
    if (ch != 16 && ch != 20) o.occupied.push_back(ch);
  std::mt19937_64 rng(32);
  std::vector<PlanChannel> in;
  for (int i = 0; i < 32; ++i)
    in.push_back(
        chan("ULXD4", (i % 2 ? 506000000 : 482000000) + std::uniform_int_distribution<Hz>(1, 239)(rng) * 25000));
  const int plain = plan_show(in, o).placed();
  std::vector<int> seen;
  o.search_s = 0.5;
  o.progress = [&](const WholePlan& p) {
    seen.push_back(p.placed());
    expect_sound(in, o, p);
  };
  const WholePlan searched = plan_show(in, o);
  expect_sound(in, o, searched);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), plain) << "the first plan handed over is the deterministic one";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(searched.placed(), seen.back());
  // Told to stop at once, it gives the deterministic plan.
  o.stop = [] { return true; };
  o.search_s = 30;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plan_show(in, o).placed(), plain);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// With a scan, every channel the plan moves lands on a quiet cell while one is free; with keep
// off the ones that could have stayed are steered as well.
TEST(ShowPlanner, ChannelsAreSteeredToQuietCells) {
  // One clear channel in the slab; a clashing cluster in it too.
  std::vector<PlanChannel> in{chan("ULXD4", 503500000)};
  for (int i = 1; i < 12; ++i) in.push_back(chan("ULXD4", 501000000 + i * 25000));
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "keep off");
    PlanOptions o;
    o.keep = keep;
    o.scan = [](Hz hz) -> std::optional<double> { return hz >= 500000000 && hz <= 504000000 ? -60.0 : -100.0; };
    const WholePlan p = plan_show(in, o);
    expect_sound(in, o, p);
    EXPECT_EQ(p.placed(), 12);
    for (const PlannedChannel& c : p.channels) {
      const bool stayed = keep && c.why == "clear where it is";
      if (!stayed) EXPECT_LT(*o.scan(c.planned_hz), -90.0) << c.key << " left in the loud slab";
    }
    if (keep) EXPECT_EQ(p.channels[0].action, PlanAction::keep) << "clear where it is, so it stays";
  }
}

}  // namespace
}  // namespace tess::rf
namespace tess::rf {
namespace {

// The most carriers the slow rules allow among cells[from..] beside `taken`, by trying every set.
std::size_t most_by_hand(const ChannelRules& r, std::span<const int> occupied, const std::vector<Hz>& cells,
                         std::size_t from, std::vector<Hz>& taken, std::size_t cap) {
  std::size_t best = 0;
  for (std::size_t i = from; i < cells.size() && best < cap; ++i) {
    // Spacing alone bounds what the cells from i on can hold.
    if (static_cast<std::size_t>((cells.back() - cells[i]) / r.plan.spacing) + 1 <= best) break;
    if (!SlowRules(r.plan, r.windows, 0, taken, occupied).candidate(cells[i])) continue;
    taken.push_back(cells[i]);
    best = std::max(best, 1 + most_by_hand(r, occupied, cells, i + 1, taken, cap - 1));
    taken.pop_back();
  }
  return best;
}

TEST(ShowPlanner, ASmallStretchHoldsTheMostItCan) {
  // One stretch of band, small enough to try every set by hand; the planner must reach the
  // same count, beside a locked carrier too. Every card starts on one cell, so whatever more is
  // placed was placed by the search.
  struct Case {
    const char* model;
    int channels;
    Hz start_hz;
    Hz locked_hz;  // 0: none
    bool keep;
  };
  for (const Case& c : {Case{"AD4D", 12, 606'500'000, 0, true}, Case{"AD4D", 12, 606'500'000, 606'900'000, true},
                        Case{"SLXD4", 10, 606'500'000, 0, false}, Case{"AD4D", 3, 606'500'000, 0, true},
                        Case{"SLXD4", 10, 606'500'000, 607'000'000, true}, Case{"AD4D", 12, 607'000'000, 0, false}}) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.channels) + " locked " + std::to_string(c.locked_hz));
    PlanOptions o;
    o.keep = c.keep;
    std::vector<PlanChannel> in;
    for (int i = 0; i < c.channels; ++i) in.push_back(chan(c.model, c.start_hz));
    if (c.locked_hz != 0) in.push_back(chan(c.model, c.locked_hz, true));
    const ChannelRules r = channel_rules(in.front(), o);
    ASSERT_EQ(r.windows.size(), 1u);
    ASSERT_LE(r.windows.front().hi - r.windows.front().lo, 2'000'000);
    const WholePlan p = plan_show(in, o);
    expect_sound(in, o, p);
    std::vector<Hz> taken;
    if (c.locked_hz != 0) taken.push_back(c.locked_hz);
    const std::vector<Hz> cells = SlowRules(r.plan, r.windows, 0, {}, o.occupied).cells();
    const std::size_t most = most_by_hand(r, o.occupied, cells, 0, taken, static_cast<std::size_t>(c.channels));
    EXPECT_EQ(static_cast<std::size_t>(p.placed()), most + (c.locked_hz != 0));
  }
}

}  // namespace
}  // namespace tess::rf
