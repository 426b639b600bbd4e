// suggest_frequencies with 24, 100 and 200 carriers spread over the US core, n = 6,
// without and with a scan function. Args: carriers, scan (0/1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "rf/suggest.h"

namespace {

using tess::rf::Hz;

std::vector<Hz> carriers_across_core(int count, Hz current) {
  std::mt19937_64 rng(1176 + count);
  std::uniform_int_distribution<Hz> cell(470125000 / 25000, 607875000 / 25000);
  std::set<Hz> seen{current};
  std::vector<Hz> out{current};  // the asked channel is in the list, as the route passes it
  while (static_cast<int>(out.size()) < count) {
    const Hz hz = cell(rng) * 25000;
    if (seen.insert(hz).second) out.push_back(hz);
  }
  return out;
}

const std::vector<int> OCCUPIED = {22, 27, 31};

// Stands in for the monitor's level_at: one overview sweep of the core at 25 kHz bins,
// looked up per call; every eleventh bin unmeasured.
std::optional<double> fake_level(Hz hz) {
  static const std::vector<double> sweep = [] {
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> level(-110.0, -80.0);
    std::vector<double> v((608000000 - 470000000) / 25000 + 1);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 11 == 0 ? std::nan("") : level(rng);
    return v;
  }();
  const Hz bin = (hz - 470000000) / 25000;
  if (bin < 0 || bin >= static_cast<Hz>(sweep.size()) || std::isnan(sweep[bin])) return std::nullopt;
  return sweep[bin];
}

void run(benchmark::State& state, const char* model, Hz current, bool hd = false) {
  const auto in_use = carriers_across_core(static_cast<int>(state.range(0)), current);
  const tess::rf::ScanFn scan = state.range(1) ? tess::rf::ScanFn(fake_level) : tess::rf::ScanFn{};
  std::size_t got = 0;
  for (auto _ : state) {
    auto s = tess::rf::suggest_frequencies(model, current, in_use, OCCUPIED, scan, 6, "US", hd);
    got = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["suggestions"] = static_cast<double>(got);
}

// AD4D at 600 MHz sits in band H54: window 520.125-608 MHz, 2t3o guard only.
void BM_Suggest_AD(benchmark::State& state) {
  run(state, "AD4D", 600000000);
}
// High Density skips the intermodulation tests, so crowded shows still leave candidates to rank.
void BM_Suggest_AD_HighDensity(benchmark::State& state) {
  run(state, "AD4D", 600000000, true);
}
// P10T at 540 MHz (band G11, 479.125-541.875 MHz) adds the three-transmitter test.
void BM_Suggest_PSM1000(benchmark::State& state) {
  run(state, "P10T", 540000000);
}

// The widest window a series offers inside the core (ULXD G57, 470.125-607.875 MHz).
void BM_Suggest_FullCoreWindow(benchmark::State& state) {
  const Hz current = 540000000;
  const auto in_use = carriers_across_core(static_cast<int>(state.range(0)), current);
  const tess::rf::ScanFn scan = state.range(1) ? tess::rf::ScanFn(fake_level) : tess::rf::ScanFn{};
  const tess::rf::Series* ulxd = tess::rf::find_series("Shure/ULXD");
  const tess::rf::Band* g57 = nullptr;
  for (const tess::rf::Band& b : ulxd->bands)
    if (b.band == "G57") g57 = &b;
  const tess::rf::Plan plan = tess::rf::plan_for(g57, false);
  const std::vector<tess::rf::Range> windows = {{470125000, 607875000}};
  for (auto _ : state) {
    auto s = tess::rf::suggest_in_windows(plan, windows, current, in_use, {}, scan, 6);
    benchmark::DoNotOptimize(s.data());
  }
}

void args(benchmark::internal::Benchmark* b) {
  for (int scan : {0, 1})
    for (int count : {24, 100, 200}) b->Args({count, scan});
  b->ArgNames({"carriers", "scan"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Suggest_AD)->Apply(args);
BENCHMARK(BM_Suggest_AD_HighDensity)->Apply(args);
BENCHMARK(BM_Suggest_FullCoreWindow)->Apply(args);
BENCHMARK(BM_Suggest_PSM1000)->Apply(args);

}  // namespace
