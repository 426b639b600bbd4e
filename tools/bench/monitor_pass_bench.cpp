// One monitor pass without the sweeps: products of 48 targets, the 290-point overview record,
// one 300-point window analysed, held and reduced, readings published.
#include <benchmark/benchmark.h>

#include <cmath>

#include "spectrum/rf_monitor.h"

namespace {

using namespace tess::spectrum;

std::vector<double> targets48() {
  std::vector<double> t;
  // Groups of three carriers 300 to 600 kHz apart on a 25 kHz raster, groups 2.5 to 3.3 MHz
  // apart: 16 windows, irregular enough that the products rarely coincide.
  unsigned x = 12345;
  auto next = [&x](int span) { return (x = x * 1103515245u + 12345u) >> 16 & 0x7fff, int(x >> 16) % span; };
  double f = 471.0e6;
  for (int g = 0; g < 16; ++g) {
    for (int k = 0; k < 3; ++k) {
      t.push_back(f);
      f += 300e3 + 25e3 * next(13);
    }
    f += 2.5e6 + 25e3 * next(33);
  }
  return t;
}

// Hands out traces made in advance, so the pass is timed without any sweep work.
class CannedDriver : public Driver {
 public:
  Trace overview, window;
  std::string name() const override { return "canned"; }
  std::optional<std::string> detect(Attempts*) override { return "canned"; }
  Trace sweep(double a, double b, int n) override { return n == OVERVIEW_POINTS ? overview : window; }
  void close() override {}
};

Trace make(double a, double b, int n, const std::vector<double>& carriers) {
  Trace t;
  for (int i = 0; i < n; ++i) {
    double f = a + i * (b - a) / (n - 1), lv = -100 + 3 * std::sin(i * 0.7);
    for (double c : carriers)
      if (std::fabs(f - c) < 60e3) lv = -40;
    t.push_back({f, lv});
  }
  return t;
}

void BM_MonitorPass(benchmark::State& state) {
  auto drv = std::make_shared<CannedDriver>();
  const auto targets = targets48();
  drv->overview = make(470e6, 608e6, OVERVIEW_POINTS, targets);
  const auto w = _cluster(targets)[0];
  drv->window = make(w.start_hz, w.stop_hz, POINTS, targets);
  MonitorOptions o;
  o.drivers = [drv] { return DriverList{drv}; };
  o.clock = [] { return 0.0; };
  RFMonitor m(false, o);
  m.set_targets(targets);
  m.run_pass();
  for (auto _ : state) benchmark::DoNotOptimize(m.run_pass());
  state.counters["products"] = static_cast<double>(_monitor_products(targets).size());
  state.counters["raw_products"] = static_cast<double>(_intermod_products(targets).size());
}
BENCHMARK(BM_MonitorPass)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Products48(benchmark::State& state) {
  const auto targets = targets48();
  for (auto _ : state) benchmark::DoNotOptimize(_monitor_products(targets));
}
BENCHMARK(BM_Products48)->Unit(benchmark::kMicrosecond);

// A dense 512-carrier plan (400 to 525 kHz apart, 1 kHz raster): what a change of the carrier
// set costs the monitor thread once.
std::vector<double> dense(int n) {
  std::vector<double> t;
  unsigned x = 4711;
  double f = 470.2e6;
  for (int i = 0; i < n; ++i, f += 400e3 + 1e3 * static_cast<double>(((x = x * 1103515245u + 12345u) >> 16) % 126))
    t.push_back(f);
  return t;
}

void BM_ProductsDense(benchmark::State& state) {
  const auto targets = dense(static_cast<int>(state.range(0)));
  size_t kept = 0;
  for (auto _ : state) kept = ProductSet(targets).size();
  state.counters["products"] = static_cast<double>(kept);
}
BENCHMARK(BM_ProductsDense)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
