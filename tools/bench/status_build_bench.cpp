// Status assembly for a 64 x 4 rig with every annotation set and 256 photos.
// Run: cmake --preset bench && cmake --build build/bench -j6 && build/bench/tools/bench/status_build_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/data_folder.h"
#include "status/status_payload.h"
#include "tools/bench/synthetic_rig.h"

namespace {

void setup_world() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string face = tess::bench::bench_data_dir("status");
  tess::bench::install_rig(64, 4);
  tess::bench::annotate_rig(64, 4, face);
  tess::status::build_status(true);  // fills the frame cache, as any running host has
}

void BM_BuildStatus(benchmark::State& state) {
  setup_world();
  for (auto _ : state) benchmark::DoNotOptimize(tess::status::build_status(true));
}
BENCHMARK(BM_BuildStatus)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_BuildAndSerialiseStatus(benchmark::State& state) {
  setup_world();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tess::to_json_text(tess::status::status_reply(tess::status::build_status(true), true, "")));
}
BENCHMARK(BM_BuildAndSerialiseStatus)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Builds on several threads at once (as many connections poll): items per second of real time
// should grow with the threads while there are cores; a lock held across the build flattens it.
void BM_ParallelBuilds(benchmark::State& state) {
  if (state.thread_index() == 0) setup_world();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tess::to_json_text(tess::status::status_reply(tess::status::build_status(false), false, "")));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParallelBuilds)->Unit(benchmark::kMicrosecond)->UseRealTime()->ThreadRange(1, 8);

void BM_IntegrationState(benchmark::State& state) {
  setup_world();
  for (auto _ : state) {
    std::string body = tess::to_json_text(tess::status::integration_state(tess::status::build_status(false)));
    benchmark::DoNotOptimize(tess::status::etag_of(body));
  }
}
BENCHMARK(BM_IntegrationState)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
