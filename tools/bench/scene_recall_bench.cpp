// Scene recall on a 64 x 4 rig (256 channels, every annotation set, 256 photos of 100 KB,
// every label and photo different between the two scenes): the recall, then the /status
// text that shows it, as one step.
// Run: cmake --preset bench && cmake --build build/bench -j6 --target scene_recall_bench &&
//      build/bench/tools/bench/scene_recall_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/data_folder.h"
#include "show/annotations.h"
#include "show/host_prefs.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "status/status_payload.h"
#include "tools/bench/synthetic_rig.h"

namespace {

constexpr size_t PHOTO_BYTES = 100000;

void setup_world() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string photo = tess::bench::bench_data_dir("scene");
  photo.resize(std::max(photo.size(), PHOTO_BYTES), '\0');  // bytes after the end marker are ignored
  tess::bench::install_rig(64, 4);
  tess::bench::annotate_rig(64, 4, photo);
  tess::show::save_snapshot("Act 1");
  // The second scene renames every card and gives every card another picture, so each recall
  // replaces all 256 photos.
  photo.back() = '\1';
  tess::bench::annotate_rig(64, 4, photo);
  tess::Json labels = tess::show::load_labels();
  for (auto& [k, v] : labels.items()) v = "Act 2 " + v.get<std::string>();
  tess::show::save_labels(labels);
  tess::show::save_snapshot("Act 2");
  tess::status::build_status(true);
}

std::string status_text() {
  return tess::to_json_text(tess::status::status_reply(tess::status::build_status(true), true, ""));
}

void BM_RecallUntilStatusShowsIt(benchmark::State& state) {
  setup_world();
  int i = 0;
  for (auto _ : state) {
    const std::string name = i++ % 2 ? "Act 1" : "Act 2";
    if (!tess::show::load_snapshot(name)) state.SkipWithError("recall failed");
    const std::string text = status_text();
    if (text.find("\"current_scene\": {\"name\": \"" + name + "\"") == std::string::npos)
      state.SkipWithError("status does not show the recalled scene");
  }
}
BENCHMARK(BM_RecallUntilStatusShowsIt)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RecallOnly(benchmark::State& state) {
  setup_world();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tess::show::load_snapshot(i++ % 2 ? "Act 1" : "Act 2"));
}
BENCHMARK(BM_RecallOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Capture(benchmark::State& state) {
  setup_world();
  for (auto _ : state) benchmark::DoNotOptimize(tess::show::save_snapshot("Act 3"));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A show file with 10,000 scenes (no photos): the import, then the operations on that set.
tess::Json many_scenes() {
  tess::Json out = tess::Json::array();
  for (int i = 0; i < 10000; ++i) {
    tess::Json meta = {{"labels", {{"10.20.0.10:1", "Name " + std::to_string(i)}}}, {"n", i + 1}};
    out.push_back({{"name", "Scene " + std::to_string(i)}, {"meta", meta}, {"photos", tess::Json::object()}});
  }
  return out;
}

void BM_ImportTenThousand(benchmark::State& state) {
  setup_world();
  const tess::Json scenes = many_scenes();
  for (auto _ : state) benchmark::DoNotOptimize(tess::show::import_scenes(scenes));
}
BENCHMARK(BM_ImportTenThousand)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);

void BM_OperationsOnTenThousand(benchmark::State& state) {
  setup_world();
  tess::show::import_scenes(many_scenes());
  std::vector<std::string> reversed;
  for (int i = 9999; i >= 0; --i) reversed.push_back("Scene " + std::to_string(i));
  for (auto _ : state) {
    tess::show::list_snapshots();
    tess::show::save_snapshot("Scene 5000");
    tess::show::load_snapshot("Scene 7000");
    tess::show::rename_snapshot("Scene 1", "Scene one");
    tess::show::rename_snapshot("Scene one", "Scene 1");
    tess::show::renumber_snapshots(reversed);
    benchmark::DoNotOptimize(tess::show::_scene_name_by_number(1));
  }
}
BENCHMARK(BM_OperationsOnTenThousand)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(1);

}  // namespace
