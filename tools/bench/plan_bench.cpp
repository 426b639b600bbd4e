// The whole-show planner: plan time for 24, 100 and 200 channels of one band family (ULXD4
// spread over bands G50..G62 of the US core, six TV channels on air), and the crowded show:
// 32 channels of one series in two free 6 MHz TV channels, High Density off, planner against
// the per-channel engine asked channel by channel in card order. Args: channels.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "rf/show_planner.h"

namespace {

using tess::rf::Hz;
using tess::rf::PlanChannel;
using tess::rf::PlanOptions;

std::vector<PlanChannel> rig(int count, Hz lo, Hz hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<Hz> cell(lo / 25000, hi / 25000);
  std::vector<PlanChannel> out;
  for (int i = 0; i < count; ++i)
    out.push_back({"10.0.0." + std::to_string(i / 4) + ":" + std::to_string(i % 4 + 1), "Ch " + std::to_string(i),
                   "ULXD4", cell(rng) * 25000, false});
  return out;
}

void BM_PlanOneFamily(benchmark::State& state) {
  const auto in = rig(static_cast<int>(state.range(0)), 470200000, 529800000, 1176);
  PlanOptions o;
  o.occupied = {15, 19, 22, 24, 27, 31};
  o.backups = 2;
  int placed = 0;
  for (auto _ : state) {
    const auto plan = tess::rf::plan_show(in, o);
    placed = plan.placed();
    benchmark::DoNotOptimize(placed);
  }
  state.counters["placed"] = placed;
}
BENCHMARK(BM_PlanOneFamily)->Arg(24)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

// Free TV channels 16 (482-488 MHz) and 20 (506-512 MHz); the cards sit at random in them.
struct Crowded {
  std::vector<PlanChannel> in;
  PlanOptions o;
  Crowded() {
    for (int ch = 14; ch <= 36; ++ch)
      if (ch != 16 && ch != 20) o.occupied.push_back(ch);
    std::mt19937_64 rng(32);
    for (int i = 0; i < 32; ++i) {
      const Hz lo = i % 2 ? 506000000 : 482000000;
      in.push_back({"10.0.1." + std::to_string(i) + ":1", "Ch " + std::to_string(i), "ULXD4",
                    lo + std::uniform_int_distribution<Hz>(1, 239)(rng) * 25000, false});
    }
  }
};

// The engine asked for each card in turn, taking its first suggestion. rig_carriers: beside
// every card's frequency as it stands (what the suggestion route passes); otherwise beside the
// answers taken so far only (the best case for asking one by one).
int engine_one_by_one(const Crowded& c, bool rig_carriers) {
  std::vector<Hz> f, taken;
  for (const PlanChannel& ch : c.in) f.push_back(ch.current_hz);
  int placed = 0;
  for (std::size_t i = 0; i < c.in.size(); ++i) {
    const auto& in_use = rig_carriers ? f : taken;
    const auto s = tess::rf::suggest_frequencies(c.in[i].model, c.in[i].current_hz, in_use, c.o.occupied, {}, 1,
                                                 c.o.code, false);
    if (s.empty()) continue;
    ++placed;
    f[i] = s[0].hz;
    taken.push_back(s[0].hz);
  }
  return placed;
}

void BM_CrowdedPlanner(benchmark::State& state) {
  const Crowded c;
  int placed = 0;
  for (auto _ : state) placed = tess::rf::plan_show(c.in, c.o).placed();
  state.counters["planner_placed"] = placed;
  state.counters["engine_placed_rig"] = engine_one_by_one(c, true);
  state.counters["engine_placed_best"] = engine_one_by_one(c, false);
}
BENCHMARK(BM_CrowdedPlanner)->Unit(benchmark::kMillisecond);

}  // namespace
