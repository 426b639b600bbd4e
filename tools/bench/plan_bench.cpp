// The whole-show planner on the rigs of the plan review: placed channels of the planner (the
// deterministic part, and with the default 1 s search) beside an independent greedy (the
// per-channel engine asked card by card beside the answers taken so far, then every channel
// the slow rules refuse beside the result dropped) and the best plan known for the rig. Also
// the plan time of each. Args: rig index. PLAN_BENCH_S sets the search time (default 1 s);
// PLAN_BENCH_SHOW lists the channels left out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rf/show_planner.h"
#include "rf/slow_rules_test.h"

namespace {

using namespace tess::rf;

PlanChannel card(int i, std::string model, Hz hz, bool locked = false) {
  return {"10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":1", "Ch " + std::to_string(i),
          std::move(model), hz, locked};
}

std::vector<PlanChannel> family(int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<Hz> cell(470200000 / 25000, 529800000 / 25000);
  std::vector<PlanChannel> out;
  for (int i = 0; i < count; ++i) out.push_back(card(i, "ULXD4", cell(rng) * 25000));
  return out;
}

// Nine models across the US core, each near where its band sits, every seventh card locked.
std::vector<PlanChannel> mixed(int count, unsigned seed, bool locks) {
  struct M {
    const char* model;
    Hz lo, hi;
  };
  const M models[] = {
      {"ULXD4", 470200000, 533800000},   {"QLXD4", 534200000, 597800000},     {"SLXD4", 470200000, 607800000},
      {"AD4D", 470200000, 607800000},    {"P10T", 470200000, 541800000},      {"EW-DX EM 4", 552100000, 607700000},
      {"EM 6000", 550100000, 607700000}, {"EW 300 G3", 566100000, 607900000}, {"EW 500 G3", 516100000, 557900000}};
  std::mt19937_64 rng(seed);
  std::vector<PlanChannel> out;
  for (int i = 0; i < count; ++i) {
    const M& m = models[i % std::size(models)];
    const Hz hz = std::uniform_int_distribution<Hz>(m.lo / 25000, m.hi / 25000)(rng) * 25000;
    out.push_back(card(i, m.model, hz, locks && i % 7 == 6));
  }
  return out;
}

struct Rig {
  const char* name;
  std::vector<PlanChannel> in;
  PlanOptions o;
  int best_known;  // the best plan known for the rig (the review's independent search), -1 none
};

std::vector<Rig> rigs() {
  std::vector<Rig> out;
  PlanOptions fam;
  fam.occupied = {15, 19, 22, 24, 27, 31};
  fam.backups = 2;
  {
    Rig r{"crowded 32", {}, {}, 28};
    for (int ch = 14; ch <= 36; ++ch)
      if (ch != 16 && ch != 20) r.o.occupied.push_back(ch);
    std::mt19937_64 rng(32);
    for (int i = 0; i < 32; ++i) {
      const Hz lo = i % 2 ? 506000000 : 482000000;
      r.in.push_back(card(i, "ULXD4", lo + std::uniform_int_distribution<Hz>(1, 239)(rng) * 25000));
    }
    out.push_back(std::move(r));
  }
  out.push_back({"family 100", family(100, 1176), fam, -1});
  out.push_back({"family 200", family(200, 1176), fam, 62});
  {
    Rig r{"synthetic 50x4", {}, fam, 78};
    for (int i = 0; i < 200; ++i) r.in.push_back(card(i, "ULXD4Q", 470125000 + i * 425000));
    out.push_back(std::move(r));
  }
  out.push_back({"mixed 200 keep, locks", mixed(200, 9, true), fam, -1});
  out.push_back({"mixed 200 keep", mixed(200, 9, false), fam, -1});
  {
    PlanOptions o = fam;
    o.keep = false;
    o.backups = 0;
    out.push_back({"mixed 200 keep off", mixed(200, 9, false), o, -1});
  }
  {
    PlanOptions o = fam;
    o.hd = true;
    out.push_back({"mixed 200 High Density", mixed(200, 9, false), o, 200});
  }
  {
    PlanOptions o;
    o.code = "AU";
    Rig r{"24 AU", {}, o, 24};
    std::mt19937_64 rng(24);
    const char* models[] = {"ULXD4", "P10T", "EM 6000"};
    for (int i = 0; i < 24; ++i)
      r.in.push_back(
          card(i, models[i % 3], std::uniform_int_distribution<Hz>(520200000 / 25000, 540000000 / 25000)(rng) * 25000));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Hz> without_one(std::vector<Hz> v, Hz f) {
  if (auto it = std::find(v.begin(), v.end(), f); it != v.end()) v.erase(it);
  return v;
}

// Locked cards stay; the rest ask the engine card by card beside what is taken; then whatever
// the slow rules refuse beside the others is dropped, latest first, until all pass.
int independent_greedy(const Rig& r) {
  std::vector<Hz> taken(r.o.fixed_hz.begin(), r.o.fixed_hz.end());
  std::vector<std::pair<std::size_t, Hz>> who;
  for (std::size_t i = 0; i < r.in.size(); ++i)
    if (r.in[i].locked) taken.push_back(r.in[i].current_hz), who.emplace_back(i, r.in[i].current_hz);
  for (std::size_t i = 0; i < r.in.size(); ++i) {
    if (r.in[i].locked) continue;
    const auto s = suggest_frequencies(r.in[i].model, r.in[i].current_hz, taken, r.o.occupied, {}, 1, r.o.code, r.o.hd);
    if (!s.empty()) taken.push_back(s[0].hz), who.emplace_back(i, s[0].hz);
  }
  for (bool again = true; again;) {
    again = false;
    std::vector<Hz> all;
    for (const auto& w : who) all.push_back(w.second);
    for (std::size_t n = who.size(); n-- > 0;) {
      const ChannelRules cr = channel_rules(r.in[who[n].first], r.o);
      if (r.in[who[n].first].locked || cr.windows.empty()) continue;
      if (!SlowRules(cr.plan, cr.windows, 0, without_one(all, who[n].second), r.o.occupied).candidate(who[n].second)) {
        who.erase(who.begin() + static_cast<std::ptrdiff_t>(n));
        again = true;
        break;
      }
    }
  }
  return static_cast<int>(who.size());
}

void BM_Plan(benchmark::State& state) {
  static const std::vector<Rig> all = rigs();
  const Rig& r = all[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(r.name);
  int placed = 0;
  for (auto _ : state) {
    placed = plan_show(r.in, r.o).placed();
    benchmark::DoNotOptimize(placed);
  }
  PlanOptions searched = r.o;
  searched.search_s = std::getenv("PLAN_BENCH_S") ? std::atof(std::getenv("PLAN_BENCH_S")) : 1.0;
  const auto t0 = std::chrono::steady_clock::now();
  const int with_search = plan_show(r.in, searched).placed();
  const double search_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (std::getenv("PLAN_BENCH_SHOW"))
    for (const PlannedChannel& c : plan_show(r.in, searched).channels)
      if (c.action == PlanAction::unplaced)
        std::fprintf(stderr, "%s: %s %s %s cur %lld: %s\n", r.name, c.key.c_str(), c.model.c_str(), c.band.c_str(),
                     static_cast<long long>(c.current_hz), c.why.c_str());
  state.counters["channels"] = static_cast<double>(r.in.size());
  state.counters["planner"] = placed;
  state.counters["planner_1s"] = with_search;
  state.counters["search_s"] = search_s;
  state.counters["greedy"] = independent_greedy(r);
  state.counters["best_known"] = r.best_known;
}
BENCHMARK(BM_Plan)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
