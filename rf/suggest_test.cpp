/*
 * Checks the suggestion engine in two ways. The Suggest tests pin windows, spacing, ranking and
 * edge cases to answers worked out by hand. The SuggestCrossCheck tests build random plans,
 * windows, carriers and scans from fixed seeds, run the engine and the slow Reference on the same
 * input, and demand the same picks in the same order. Their inputs are mixed so that the outward
 * walk used without a scan and the ranked search used with one both run.
 */
#include "rf/suggest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "rf/slow_rules_test.h"

namespace tess::rf {
namespace {

std::vector<Hz> hz_of(const std::vector<Suggestion>& s) {
  std::vector<Hz> out;
  for (const Suggestion& x : s) out.push_back(x.hz);
  return out;
}

TEST(Suggest, WorkedExamples) {
  struct Case {
    const char* what;
    const char* model;
    Hz cur;
    std::vector<Hz> in_use;
    std::vector<int> tv;
    bool hd;
    std::vector<Hz> want;
  };
  // Order matters in want. In the first case 499.65 is one 350 kHz spacing below the current
  // 500.0. Above, 500.75 clears the carrier at 500.4 but 2 x 500.4 - 500.75 = 500.05 lands too
  // near 500.0, so 500.9 is the first to pass. High Density drops that test and spaces by 116666
  // Hz, which the 25 kHz grid turns into 125 kHz. In the third case 518.0 is the lower edge of
  // occupied channel 22, so picking starts one cell below.
  const std::vector<Case> cases = {
      {"G53 with two carriers and TV 22",
       "ULXD4",
       500000000,
       {500000000, 500400000},
       {22},
       false,
       {499650000, 499300000, 500900000, 498950000, 501250000, 498600000}},
      {"same in High Density",
       "ULXD4",
       500000000,
       {500000000, 500400000},
       {22},
       true,
       {499875000, 500125000, 499750000, 500250000, 499625000, 499500000}},
      {"G62 squeezed below TV 22 and 23",
       "ULXD4",
       520000000,
       {500000000, 520000000, 520600000},
       {22, 23},
       false,
       {517975000, 517625000, 517275000, 516925000, 516575000, 516225000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = suggest_frequencies(c.model, c.cur, c.in_use, c.tv, {}, 6, "US", c.hd);
    EXPECT_EQ(hz_of(got), c.want);
    for (const Suggestion& s : got) EXPECT_DOUBLE_EQ(s.mhz, std::round(static_cast<double>(s.hz) / 1000.0) / 1000.0);
  }
}

TEST(Suggest, WindowsOfTheWorkedExamples) {
  const int tv22[] = {22};
  EXPECT_EQ(legal_ranges_hz("ULXD4", 500000000, tv22, "US"), (std::vector<Range>{{470125000, 509875000}}));
  const int tv2223[] = {22, 23};
  EXPECT_EQ(legal_ranges_hz("ULXD4", 520000000, tv2223, "US"), (std::vector<Range>{{510100000, 518000000}}));
  // Ranges include both ends, so cutting out channel 22 (518 to 524 MHz) leaves 518 and 524
  // themselves in the windows. The engine has to refuse the occupied channel's lower edge
  // separately.
  EXPECT_EQ(legal_ranges_hz("ULXD4", 520000000, tv22, "US"),
            (std::vector<Range>{{510100000, 518000000}, {524000000, 529900000}}));
  // Non-TV countries ignore the occupancy when building windows.
  EXPECT_EQ(legal_ranges_hz("ULXD4", 520000000, tv22, "CA"), (std::vector<Range>{{510100000, 529900000}}));
  EXPECT_TRUE(legal_ranges_hz("ULXD4", 520000000, {}, "GB").empty());
  // A model without a band gets 30 MHz either side of its current frequency; with no current
  // frequency either, it gets the country's whole legal list.
  EXPECT_EQ(tunable_range_hz("MysteryMic", 550000000, "US"), (std::vector<Range>{{520000000, 580000000}}));
  EXPECT_EQ(tunable_range_hz("MysteryMic", 0, "AU"),
            (std::vector<Range>{{520000000, 694000000}, {1790000000, 1800000000}}));
  // The band is found from the current frequency and then cut to the legal ranges, so the result
  // need not contain that frequency: 614.5 MHz lies above it.
  EXPECT_EQ(tunable_range_hz("AD4D", 614500000, "US"), (std::vector<Range>{{606000000, 607875000}}));
}

TEST(Suggest, OccupiedTvChannelNeverSuggested) {
  const Hz in_use[] = {500000000, 500400000};
  const int tv[] = {22};
  // Asking for 500 exhausts the candidates: the 39.75 MHz window holds at most 114 picks 350 kHz
  // apart.
  const auto got = suggest_frequencies("ULXD4", 500000000, in_use, tv, {}, 500, "US", false);
  ASSERT_FALSE(got.empty());
  for (const Suggestion& s : got) {
    EXPECT_GE(s.hz, CORE_LO_HZ);
    EXPECT_LE(s.hz, CORE_HI_HZ);
    EXPECT_FALSE(s.hz >= 518000000 && s.hz <= 524000000) << s.hz;
    EXPECT_EQ(s.hz % 25000, 0);
    EXPECT_GE(std::llabs(s.hz - 500000000), 350000);
    EXPECT_GE(std::llabs(s.hz - 500400000), 350000);
  }
  // A window that ends on an occupied channel's lower edge never offers that edge.
  const Hz none[] = {0};
  // High Density packs the picks closely up to the window's end at 518 MHz, which puts the edge
  // rule to the test; that rule holds in both modes. The zero in none stands for no carrier.
  const int tv23[] = {22, 23};
  for (const Suggestion& s : suggest_frequencies("ULXD4", 515000000, none, tv23, {}, 500, "US", true))
    EXPECT_NE(s.hz, 518000000);
}

TEST(Suggest, ThirdOrderProductUnlessHighDensity) {
  // 2 x 500.5 - 500.0 = 501.0 MHz is the third-order product. In High Density the picks below
  // 505.0 step down by 125 kHz, and the 32nd lands exactly on 501.0, so the count of 1 depends on
  // these frequencies.
  const Hz in_use[] = {500000000, 500500000};
  const auto normal = hz_of(suggest_frequencies("ULXD4", 505000000, in_use, {}, {}, 500, "US", false));
  const auto hd = hz_of(suggest_frequencies("ULXD4", 505000000, in_use, {}, {}, 500, "US", true));
  EXPECT_EQ(std::count(normal.begin(), normal.end(), 501000000), 0);
  EXPECT_EQ(std::count(hd.begin(), hd.end(), 501000000), 1);
}

TEST(Suggest, HighDensityPacksMore) {
  const auto normal = suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 500, "US", false);
  const auto hd = suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 500, "US", true);
  EXPECT_GT(hd.size(), normal.size());
  EXPECT_EQ(plan_for(band_for("ULXD4", 500000000, "US"), true).spacing, 116666);
  // The reduced spacing is a third, rounded down, but not less than one grid step: 50000 / 3 =
  // 16666 is raised to 25000.
  const std::pair<Hz, Hz> reductions[] = {{350000, 116666}, {450000, 150000},  {400000, 133333},
                                          {600000, 200000}, {1000000, 333333}, {50000, 25000}};
  for (const auto& [full, reduced] : reductions) {
    Band b;
    b.step = 25000;
    b.sp.ch_ch = full;
    b.range_count = 1;
    EXPECT_EQ(plan_for(&b, true).spacing, reduced) << full;
  }
}

TEST(Suggest, Countries) {
  EXPECT_FALSE(suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 6, "CA").empty());
  EXPECT_TRUE(suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 6, "GB").empty());
  EXPECT_TRUE(suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 6, "JP").empty());
  EXPECT_TRUE(suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 6, "EU").empty());
  // 30 MHz either side of 525 MHz would reach down to 495; the legal range cuts it off at 520.
  const auto au = suggest_frequencies("MysteryMic", 525000000, {}, {}, {}, 50, "AU");
  ASSERT_FALSE(au.empty());
  for (const Suggestion& s : au) {
    EXPECT_GE(s.hz, 520000000);
    EXPECT_LE(s.hz, 694000000);
  }
}

TEST(Suggest, GenericPlanWithoutProfile) {
  const auto got = suggest_frequencies("MysteryMic", 550000000, {}, {}, {}, 500, "US");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().hz, 549600000);  // one generic spacing below, the lower of the two nearest
  for (const Suggestion& s : got) {
    EXPECT_GE(s.hz, 520000000);
    EXPECT_LE(s.hz, 580000000);
  }
  // Every pair is compared because picks come by distance, not by frequency, and neighbours in the
  // list often lie on opposite sides of the current frequency.
  for (std::size_t i = 1; i < got.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) EXPECT_GE(std::llabs(got[i].hz - got[j].hz), DEFAULT_SPACING_HZ);
}

TEST(Suggest, ScanLevelRanksBeforeDistance) {
  // A lower level is quieter and ranks first, and a missing reading counts as -120 dBm. So the
  // unmeasured cells below 505 MHz beat -100 above it, while -130 in the second scan beats them.
  const ScanFn scan = [](Hz hz) -> std::optional<double> {
    if (hz > 505000000) return -100.0;
    return std::nullopt;
  };
  const auto got = suggest_frequencies("ULXD4", 505000000, {}, {}, scan, 6, "US");
  ASSERT_EQ(got.size(), 6u);
  for (const Suggestion& s : got) EXPECT_LE(s.hz, 505000000);
  EXPECT_EQ(got.front().hz, 504650000);
  // Measured quiet beats unmeasured.
  const ScanFn quiet_above = [](Hz hz) -> std::optional<double> {
    return hz > 505000000 ? std::optional<double>(-130.0) : std::nullopt;
  };
  const auto up = suggest_frequencies("ULXD4", 505000000, {}, {}, quiet_above, 6, "US");
  ASSERT_EQ(up.size(), 6u);
  for (const Suggestion& s : up) EXPECT_GT(s.hz, 505000000);
}

TEST(Suggest, EqualDistanceTakesTheLowerAndOwnFrequencyIsNoCandidate) {
  // No carriers are passed, yet 500.0 is not offered: the engine protects the current frequency
  // even when in_use omits it. Both picks are 350 kHz away.
  const auto got = hz_of(suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 2, "US"));
  EXPECT_EQ(got, (std::vector<Hz>{499650000, 500350000}));
}

TEST(Suggest, NothingWithoutWindowsOrPicks) {
  EXPECT_TRUE(suggest_frequencies("ULXD4", 500000000, {}, {}, {}, 0, "US").empty());
  EXPECT_TRUE(suggest_frequencies("ULXD4", 190000000, {}, {}, {}, 6, "US").empty());
  std::vector<int> all;
  // Channels 14 to 36 are 23 x 6 MHz, covering 470 to 608 MHz and with it the unit's whole tunable
  // range.
  for (int ch = 14; ch <= 36; ++ch) all.push_back(ch);
  EXPECT_TRUE(suggest_frequencies("ULXD4", 500000000, {}, all, {}, 6, "US").empty());
}

TEST(Suggest, AbsurdCarriersDoNotOverflow) {
  // Products such as 2a - b would overflow signed arithmetic with these values, which is undefined
  // behaviour. INT64_MIN + 1 is the lowest value that can still be negated. The carrier at 500.4
  // MHz is ordinary and the six picks must still come out.
  const Hz in_use[] = {INT64_MAX, INT64_MIN + 1, -500000000, 500400000};
  const auto got = suggest_frequencies("ULXD4", 500000000, in_use, {}, {}, 6, "US");
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(suggest_frequencies("ULXD4", INT64_MAX, {}, {}, {}, 6, "US").empty());
}

// Turns picks into text so that a failed comparison prints the frequencies in order; mhz is left
// out.
std::string describe(const std::vector<Suggestion>& s) {
  std::string out;
  for (const Suggestion& x : s) out += std::to_string(x.hz) + " ";
  return out;
}

TEST(SuggestCrossCheck, TablePlansAgainstTheRules) {
  std::mt19937_64 rng(20261220);
  const char* models[] = {"ULXD4", "P10T", "EW 300 G3", "SLXD4", "MysteryMic", "EM 6000", "Sennheiser EW-DX",
                          "AD4D",  "QLXD4"};
  const char* codes[] = {"US", "CA", "AU", "GB", "ZZ"};
  // Both ends are included. The auto parameters let int, Hz and size_t bounds be mixed in one
  // call.
  auto pick = [&](auto lo, auto hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };
  for (int round = 0; round < 400; ++round) {
    const char* model = models[pick(0, std::size(models) - 1)];
    const char* code = codes[pick(0, std::size(codes) - 1)];
    const Range area = std::string(code) == "AU" ? Range{520000000, 694000000} : Range{470000000, 608000000};
    Hz cur = pick(0, 9) == 0 ? 0 : pick(area.lo, area.hi);
    if (pick(0, 1)) cur -= cur % 25000;
    std::vector<Hz> in_use;
    const int count = static_cast<int>(pick(0, 14));
    for (int i = 0; i < count; ++i) {
      // Mixes awkward entries with plain ones: zero, the current frequency, a duplicate, and
      // carriers within 3 MHz of it at multiples of 25 kHz. Close carriers matter because their
      // products fall back among the candidates.
      const long long kind = pick(0, 9);
      if (kind == 0)
        in_use.push_back(0);
      else if (kind == 1)
        in_use.push_back(cur);
      else if (kind == 2 && !in_use.empty())
        in_use.push_back(in_use[pick(0, in_use.size() - 1)]);
      else if (kind <= 5 && cur != 0)
        in_use.push_back(cur + pick(-3000000, 3000000) / 25000 * 25000);
      else
        in_use.push_back(pick(area.lo, area.hi));
    }
    std::vector<int> tv;
    for (int ch = 14; ch <= 36; ++ch)
      if (pick(0, 5) == 0) tv.push_back(ch);
    const bool hd = pick(0, 3) == 0;
    const int n = static_cast<int>(pick(1, 40));
    ScanFn scan;
    // Kind 0 leaves scan empty and takes the outward walk. Kind 1 gives few levels, so distance
    // has to break ties; kind 2 gives up to 97 different levels.
    const long long scan_kind = pick(0, 2);
    if (scan_kind == 1)
      scan = [](Hz hz) -> std::optional<double> {
        const unsigned h = static_cast<unsigned>((hz / 25000) * 2654435761u);
        // Missing and NaN readings both rank as -120, the same as the lowest measured level here,
        // so known and unknown cells tie as well.
        if (h % 7 == 0) return std::nullopt;
        if (h % 31 == 0) return std::nan("");
        return -120.0 + static_cast<double>(h % 4) * 5.0;  // few levels, many ties
      };
    else if (scan_kind == 2)
      scan = [](Hz hz) -> std::optional<double> { return -90.0 - static_cast<double>((hz / 1000) % 97) / 7.0; };
    SCOPED_TRACE(std::string(model) + " " + code + " cur " + std::to_string(cur) + " round " + std::to_string(round));
    // Reference receives the plan and windows from the engine's own functions, so this comparison
    // covers marking, ranking and picking. Window building is pinned by the hand-worked tests.
    const Plan plan = plan_for(band_for(model, cur, code), hd);
    const auto windows = legal_ranges_hz(model, cur, tv, code);
    const auto want = Reference::run(plan, windows, cur, in_use, tv, scan, n);
    const auto got = suggest_frequencies(model, cur, in_use, tv, scan, n, code, hd);
    ASSERT_EQ(describe(got), describe(want));
    // Compares mhz as well, which the text above does not show.
    ASSERT_EQ(got, want);
  }
}

TEST(SuggestCrossCheck, HigherOrdersAndOddGrids) {
  std::mt19937_64 rng(7);
  auto pick = [&](long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };
  for (int round = 0; round < 600; ++round) {
    Plan plan;
    const Hz steps[] = {25000, 125000, 10000, 33333, 5000};
    plan.step = steps[pick(0, 4)];
    plan.spacing = pick(1, 12) * 50000;
    plan.hd = pick(0, 5) == 0;
    // A guard of zero switches its product order off, so the rounds cover many combinations of
    // active rules.
    plan.sp = {plan.spacing,       pick(0, 4) * 50000, pick(0, 3) * 40000,
               pick(0, 2) * 30000, pick(0, 2) * 20000, pick(0, 2) * 60000};
    std::vector<Range> windows;
    Hz at = pick(470000000, 480000000) / 25000 * 25000;
    for (int w = static_cast<int>(pick(1, 3)); w > 0; --w) {
      // One window in five is at most 200 kHz long. It may hold no grid cell at all, and it shifts
      // the windows after it off the 25 kHz grid.
      const Hz len = pick(0, 4) == 0 ? pick(1, 200000) : pick(1000000, 8000000) / 25000 * 25000;
      windows.push_back({at, at + len});
      at += len + pick(1, 3000000) / 25000 * 25000 + 25000;
    }
    // Taken before the windows are reordered, while front and back are still the lowest and
    // highest.
    const Hz span_lo = windows.front().lo, span_hi = windows.back().hi;
    // Direct callers may pass windows out of order or overlapping.
    if (pick(0, 5) == 0) std::reverse(windows.begin(), windows.end());
    // This window usually overlaps others, so a cell can be offered twice and must still be picked
    // once.
    if (pick(0, 5) == 0) windows.push_back({span_lo + (span_hi - span_lo) / 3, span_lo + (span_hi - span_lo) / 2});
    const Hz cur = pick(0, 6) == 0 ? 0 : pick(span_lo - 1000000, span_hi + 1000000);
    std::vector<Hz> in_use;
    // On a shared grid, products land exactly on window edges and guard ends.
    const Hz snap = pick(0, 1) ? 25000 : 1;
    for (int i = static_cast<int>(pick(0, 12)); i > 0; --i)
      in_use.push_back(pick(span_lo - 5000000, span_hi + 5000000) / snap * snap);
    std::vector<int> tv;
    // Windows are given directly, so an occupied channel cuts no 6 MHz hole here; it just forbids
    // its lower edge, 470, 476 or 482 MHz.
    if (pick(0, 1)) tv.push_back(static_cast<int>(pick(14, 16)));
    const ScanFn scan = pick(0, 1) ? ScanFn{} : ScanFn([](Hz hz) -> std::optional<double> {
      return -110.0 + static_cast<double>((hz / 5000) % 3);
    });
    const int n = static_cast<int>(pick(1, 30));
    SCOPED_TRACE("round " + std::to_string(round));
    const auto want = Reference::run(plan, windows, cur, in_use, tv, scan, n);
    const auto got = suggest_in_windows(plan, windows, cur, in_use, tv, scan, n);
    ASSERT_EQ(describe(got), describe(want));
  }
}

}  // namespace
}  // namespace tess::rf

namespace tess::rf {
namespace {

// Crowded shows take the set-shift route for the three-transmitter rules; same answers. The
// carriers spread far beyond the windows so that some candidates survive.
TEST(SuggestCrossCheck, CrowdedThreeTransmitterPlans) {
  std::mt19937_64 rng(1176);
  auto pick = [&](long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };
  const Band* profiled[] = {band_for("P10T", 540000000, "US"), band_for("EW 300 G3", 540000000, "US")};
  // Two empty answers would compare equal, so the total is kept to show that the rounds compared
  // real picks.
  std::size_t suggested = 0;
  for (int round = 0; round < 24; ++round) {
    Plan plan = plan_for(profiled[round % 2], false);
    // The guard is 1 and not 0 because zero would turn the rule off; on a 25 kHz grid, 1 Hz still
    // means an exact hit. plan.spacing keeps the profile's value.
    if (round % 3 == 1) plan.sp = {0, 0, 0, 0, 0, 1};          // exact hits only
    if (round % 3 == 2) plan.sp = {0, 25000, 0, 0, 0, 25000};  // one cell either side
    const Hz lo = pick(500000000, 520000000) / 25000 * 25000;
    std::vector<Range> windows = {{lo, lo + pick(1000000, 2500000)},
                                  {lo + 3000000, lo + 3000000 + pick(500000, 1500000)}};
    std::vector<Hz> in_use;
    for (int i = static_cast<int>(pick(32, 40)); i > 0; --i)
      in_use.push_back(pick(100000000, 2000000000) / 25000 * 25000);
    // Together with the next line this makes 39 to 47 carriers. At 47 there are 16215 triples with
    // three products each, 48645 in all.
    for (int i = 0; i < 6; ++i) in_use.push_back(pick(lo - 20000000, lo + 20000000) / 25000 * 25000);
    // The first window is at least 1 MHz long, so this carrier is sure to lie within it.
    in_use.push_back(lo + 1000000);
    const Hz cur = lo + 1012500;  // off the grid: only the others need to sit on it
    const ScanFn scan = round % 4 == 0 ? ScanFn{} : ScanFn([](Hz hz) -> std::optional<double> {
      return -100.0 - static_cast<double>((hz / 25000) % 5);
    });
    SCOPED_TRACE("round " + std::to_string(round));
    const auto want = Reference::run(plan, windows, cur, in_use, {}, scan, 30);
    const auto got = suggest_in_windows(plan, windows, cur, in_use, {}, scan, 30);
    ASSERT_EQ(describe(got), describe(want));
    suggested += got.size();
  }
  EXPECT_GT(suggested, 40u) << "the rounds must leave candidates to compare";
}

}  // namespace
}  // namespace tess::rf
