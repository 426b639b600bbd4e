/*
 * Checks the sweep analysis against synthetic traces with known answers. make_trace samples a
 * level function of frequency, and the functions after it shape a carrier at 500 MHz with or
 * without company. Tables of cases then go through analyze_window and the window planner, and
 * smaller checks cover the product list, both thinning functions, and empty or non-finite input.
 */
#include "spectrum/sweep_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tess::spectrum {
namespace {

Trace make_trace(double start, double step, int n, double (*level)(double)) {
  Trace t;
  for (int i = 0; i < n; ++i) t.push_back({start + i * step, level(start + i * step)});
  return t;
}

// The second signal peaks at -46 dBm and falls 40 dB within 35 kHz, then stays at -86. Most
// samples lie there, so the floor is -86 and the -100 limit is never reached.
double adjacent(double f) {
  if (std::fabs(f - 500e6) <= 60e3) return -40;
  return std::max(-100.0, -46 - 40 * std::min(1.0, std::fabs(f - 500.18e6) / 35e3));
}
double quiet(double f) {
  return std::fabs(f - 500e6) <= 60e3 ? -40 : -100;
}
double with_product(double f) {
  if (std::fabs(f - 500.0e6) <= 40e3) return -40;
  if (std::fabs(f - 499.7e6) <= 40e3) return -60;
  return -100;
}

// interferers and hits hold pairs of offset in kHz and level in dBm, in the order analyze_window
// returns them.
struct Expect {
  const char* name;
  Trace trace;
  std::vector<double> intermod;
  double peak, floor, margin;
  std::vector<std::pair<double, double>> interferers, hits;
  const char* risk;
};

TEST(SweepAnalysis, WorkedExamples) {
  // The sample nearest 500.18 MHz is index 434, at about 500.1796 MHz, hence the expected 179.6
  // kHz and -46.4 dBm. The margin is -40 + 46.4 = 6.4 dB, under the minimum of 10.
  const Trace a = make_trace(499.6e6, 1335.559265442404, 600, adjacent);
  const Trace q = make_trace(499.6e6, 1335.559265442404, 600, quiet);
  // The first sample within 300 kHz of the carrier is index 67, about 299.67 kHz below it, so the
  // flat -60 dBm top is reported at -299.7. The product keeps its own offset of -300.0. A margin
  // of 20 dB is enough to avoid "interference", so the risk depends on whether the product was
  // passed in.
  const Trace p = make_trace(499.65e6, 751.2520868113522, 600, with_product);
  const std::vector<Expect> cases = {
      {"adjacent signal", a, {}, -40.0, -86.0, 6.4, {{179.6, -46.4}}, {}, "interference"},
      {"nothing beside", q, {}, -40.0, -100.0, 60.0, {}, {}, "clear"},
      {"product passed in", p, {499.7e6}, -40.0, -100.0, 20.0, {{-299.7, -60.0}}, {{-300.0, -60.0}}, "intermod"},
      {"product not passed", p, {}, -40.0, -100.0, 20.0, {{-299.7, -60.0}}, {}, "clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = analyze_window(c.trace, {500e6}, c.intermod);
    ASSERT_EQ(out.size(), 1u);
    const Metrics& m = out.at(500e6);
    EXPECT_DOUBLE_EQ(m.peak_db, c.peak);
    EXPECT_DOUBLE_EQ(m.floor_db, c.floor);
    EXPECT_DOUBLE_EQ(m.margin_db, c.margin);
    ASSERT_EQ(m.interferers.size(), c.interferers.size());
    for (size_t i = 0; i < c.interferers.size(); ++i) {
      EXPECT_DOUBLE_EQ(m.interferers[i].offset_khz, c.interferers[i].first);
      EXPECT_DOUBLE_EQ(m.interferers[i].level_db, c.interferers[i].second);
    }
    ASSERT_EQ(m.intermod.size(), c.hits.size());
    for (size_t i = 0; i < c.hits.size(); ++i) {
      EXPECT_DOUBLE_EQ(m.intermod[i].offset_khz, c.hits[i].first);
      EXPECT_DOUBLE_EQ(m.intermod[i].level_db, c.hits[i].second);
    }
    EXPECT_EQ(m.risk, c.risk);
  }
}

TEST(SweepAnalysis, ClusterAndProducts) {
  // Unsorted input with 500.0 MHz given twice; it must come out sorted and listed once.
  auto w = _cluster({520.0e6, 500.0e6, 500.3e6, 500.0e6});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_DOUBLE_EQ(w[0].start_hz, 499.6e6);
  EXPECT_DOUBLE_EQ(w[0].stop_hz, 500.7e6);
  EXPECT_EQ(w[0].targets, (std::vector<double>{500.0e6, 500.3e6}));
  EXPECT_DOUBLE_EQ(w[1].start_hz, 519.6e6);
  EXPECT_DOUBLE_EQ(w[1].stop_hz, 520.4e6);
  EXPECT_TRUE(_cluster({}).empty());

  EXPECT_EQ(_intermod_products({500.0e6, 500.3e6}), (std::vector<double>{499.7e6, 500.6e6}));
  // Three carriers: the triple sums appear beside the 2fi-fj products; non-positive ones are dropped.
  auto three = _intermod_products({100, 200, 400});
  // 300 arises twice, from 2 x 200 - 100 and from 100 + 400 - 200, but is listed once. 2 x 100 -
  // 200 = 0 and 100 + 200 - 400 = -100 are dropped.
  EXPECT_EQ(three, (std::vector<double>{300, 500, 600, 700}));
}

TEST(SweepAnalysis, EveryWindowIsSweptAtTheResolutionItsAnalysisNeeds) {
  // The generator starts from a fixed seed, so the gaps between lo_step and hi_step are the same
  // on every run.
  auto spaced = [](double from, int n, double lo_step, double hi_step) {
    std::vector<double> f;
    unsigned x = 99;
    for (int i = 0; i < n;
         ++i, from += lo_step + (hi_step - lo_step) * ((x = x * 1103515245u + 12345u) >> 16 & 0xff) / 255.0)
      f.push_back(std::round(from / 1000) * 1000);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<double> targets;
    size_t min_windows;
  };
  // The minimum counts follow from the 1.495 MHz limit. Carriers about 400 kHz or more apart fit
  // at most two to a window, so 256 need at least 128. Three carriers 300 kHz apart need 600 + 800
  // = 1400 kHz and stay together.
  const Case cases[] = {
      {"the worked pair and a lone carrier", {500.0e6, 500.3e6, 520.0e6}, 2},
      {"dense plan, 256 carriers 400-525 kHz apart", spaced(470.2e6, 256, 400e3, 525e3), 128},
      {"dense plan, 512 carriers 300-800 kHz apart", spaced(470.2e6, 512, 300e3, 800e3), 256},
      {"groups of three 300 kHz apart, 3 MHz between",
       [] {
         std::vector<double> f;
         for (int g = 0; g < 16; ++g)
           for (int k = 0; k < 3; ++k) f.push_back(471e6 + g * 3.6e6 + k * 300e3);
         return f;
       }(),
       16},
      {"carriers 20 kHz apart", spaced(500e6, 40, 20e3, 20e3), 1},
  };
  for (const auto& c : cases) {
    const auto windows = _sweep_windows(c.targets);
    EXPECT_GE(windows.size(), c.min_windows) << c.name;
    std::vector<double> covered;
    for (const auto& w : windows) {
      ASSERT_FALSE(w.targets.empty()) << c.name;
      EXPECT_LE((w.stop_hz - w.start_hz) / (POINTS - 1), WINDOW_STEP_KHZ * 1000 + 1e-6) << c.name;
      for (double f : w.targets) {
        // Even where a group is cut, a target keeps its full 400 kHz on both sides, so its guard
        // flanks are swept.
        EXPECT_GE(f - w.start_hz, WINDOW_KHZ * 1000) << c.name;
        EXPECT_GE(w.stop_hz - f, WINDOW_KHZ * 1000) << c.name;
        covered.push_back(f);
      }
    }
    std::vector<double> want = c.targets;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(covered, want) << c.name << ": every target in exactly one window, in order";
  }
  // Windows that already resolve finely enough are _cluster's own.
  const auto pair = _sweep_windows({520.0e6, 500.0e6, 500.3e6});
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_DOUBLE_EQ(pair[0].start_hz, 499.6e6);
  EXPECT_DOUBLE_EQ(pair[0].stop_hz, 500.7e6);
}

TEST(SweepAnalysis, CoordinatedNeighbourAndMissingCarrier) {
  // A strong carrier 300 kHz away that the operator coordinated is neither interferer nor product.
  Trace t;
  for (int i = 0; i < 601; ++i) {
    double f = 499.6e6 + i * 1500.0;
    // The target at 500.0 MHz has no carrier here, only the -100 floor, so the -35 signal leaves a
    // margin of -65 dB.
    double lv = std::fabs(f - 500.3e6) <= 30e3 ? -35 : -100;
    t.push_back({f, lv});
  }
  auto out = analyze_window(t, {500.0e6}, {500.3e6}, nullptr);
  // others defaults to the targets: the 500.3 MHz signal is not coordinated there.
  EXPECT_EQ(out.at(500.0e6).risk, "interference");
  // Now the strong samples and the product both lie within 120 kHz of a coordinated frequency, so
  // both are skipped.
  std::vector<double> others = {500.0e6, 500.3e6};
  out = analyze_window(t, {500.0e6}, {500.3e6}, &others);
  const Metrics& m = out.at(500.0e6);
  EXPECT_TRUE(m.interferers.empty());
  EXPECT_TRUE(m.intermod.empty());
  EXPECT_EQ(m.risk, "clear");
  // No point within 120 kHz of a target: the floor stands in for the peak.
  auto off = analyze_window(t, {520.0e6}).at(520.0e6);
  EXPECT_DOUBLE_EQ(off.peak_db, off.floor_db);
  EXPECT_DOUBLE_EQ(off.margin_db, 0.0);
  EXPECT_TRUE(analyze_window({}, {500e6}).empty());
}

TEST(SweepAnalysis, NonFiniteLevelsAreIgnored) {
  Trace t = make_trace(499.6e6, 1335.559265442404, 600, quiet);
  // Points 10 and 20 lie beside the carrier and point 300 on it, so floor and peak are both tested
  // with a sample lost.
  t[10].second = std::numeric_limits<double>::quiet_NaN();
  t[20].second = std::numeric_limits<double>::infinity();
  t[300].second = -std::numeric_limits<double>::infinity();
  auto m = analyze_window(t, {500e6}).at(500e6);
  EXPECT_DOUBLE_EQ(m.floor_db, -100.0);
  EXPECT_DOUBLE_EQ(m.peak_db, -40.0);
  EXPECT_EQ(m.risk, "clear");
  Trace all_bad = {{500e6, std::nan("")}};
  EXPECT_TRUE(analyze_window(all_bad, {500e6}).empty());
}

TEST(SweepAnalysis, DownsampleAndDecimate) {
  EXPECT_TRUE(_downsample({}, 48).empty());
  Trace t;
  for (int i = 0; i < 100; ++i) t.push_back({double(i), i == 50 ? -20.0 : -100.0});
  // Point 50 is not a multiple of 3, so it sets the top of the scale without being sampled itself.
  auto s = _downsample(t, 48);  // step 3: points 0, 3, ..., 99 -> 34 values
  ASSERT_EQ(s.size(), 34u);
  EXPECT_EQ(s[0], 0);
  Trace flat = {{1, -50}, {2, -50}};
  EXPECT_EQ(_downsample(flat, 48), (std::vector<int>{0, 0}));
  Trace ramp = {{1, -100}, {2, -50}, {3, 0}};
  EXPECT_EQ(_downsample(ramp, 48), (std::vector<int>{0, 50, 100}));

  auto d = _peak_decimate(t, 10);
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[5], (Point{50, -20.0}));  // the narrow peak survives thinning
  EXPECT_EQ(d[0], (Point{0, -100.0}));  // first of equal maxima
  EXPECT_EQ(_peak_decimate(t, 0).size(), 100u);
  EXPECT_EQ(_peak_decimate(t, 200).size(), 100u);
  // Fractional step: 7 points into 3 bins [0,2) [2,4) [4,7).
  Trace seven;
  // The levels run 0, 1, 2, 0, 1, 2, 0, so the bins peak at points 1, 2 and 5.
  for (int i = 0; i < 7; ++i) seven.push_back({double(i), double(i % 3)});
  auto d3 = _peak_decimate(seven, 3);
  EXPECT_EQ(d3, (Trace{{1, 1}, {2, 2}, {5, 2}}));
}

}  // namespace
}  // namespace tess::spectrum
