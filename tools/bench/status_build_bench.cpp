// Status assembly for a 64 x 4 rig with every annotation set and 256 photos.
// Run: cmake --preset bench && cmake --build build/bench -j6 && build/bench/tools/bench/status_build_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backends/shure/shure_client.h"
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

// The Shure backend's own part of /status for 64 quad receivers on air: the records copied out
// under the table lock and written as text, and the meter table read under the same lock.
std::shared_ptr<tess::backends::shure::ShureClient> shure_rig() {
  using namespace tess::backends::shure;
  static std::shared_ptr<ShureClient> client = [] {
    ShureOptions o;
    o.discovery = false;
    o.connect = false;
    auto c = std::make_shared<ShureClient>(std::vector<std::string>{}, o);
    for (int d = 0; d < 64; ++d) {
      const std::string ip = "10.30." + std::to_string(d / 200) + "." + std::to_string(d % 200 + 10);
      c->_publish(FoundUnit{ip, "AD4Q", "Rack " + std::to_string(d)});
      std::vector<std::string> msgs;
      for (int n = 1; n <= 4; ++n) {
        const std::string ch = std::to_string(n);
        for (const std::string& m :
             {"CHAN_NAME {Vox " + ch + "}", std::string("FREQUENCY 0578350"), std::string("BATT_BARS 004"),
              std::string("BATT_RUN_TIME 00120"), std::string("QUAL 005"), std::string("INT_DET NONE"),
              std::string("SLOT_STATUS 1 LINKED.ACTIVE"), std::string("SLOT_SHOWLINK_STATUS 1 5")})
          msgs.push_back("REP " + ch + " " + m);
        msgs.push_back("SAMPLE " + ch + " ALL 05 080 081 081 BB 05 098 05 100");
      }
      c->handle_messages(ip, msgs);
    }
    return c;
  }();
  return client;
}

void BM_ShureStatus(benchmark::State& state) {
  auto c = shure_rig();
  for (auto _ : state) benchmark::DoNotOptimize(tess::to_json_text(c->get_status()));
}
BENCHMARK(BM_ShureStatus)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_ShureMeters(benchmark::State& state) {
  auto c = shure_rig();
  for (auto _ : state) benchmark::DoNotOptimize(c->get_meters());
}
BENCHMARK(BM_ShureMeters)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
