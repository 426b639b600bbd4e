// Walk test recording cost: 16 channels of a rig (default 64 devices x 4 = 256 channels)
// recorded at meter rate. Prints the process's CPU (share of one core: the recorder, and the
// rig's own once-a-second refresh) and the file's bytes per minute.
// Usage: walk_bench [seconds=60] [devices=64]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_folder.h"
#include "monitor/walk_recorder.h"
#include "tools/bench/synthetic_rig.h"

using namespace tess;

static double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  bench::bench_data_dir("walk");  // sets the data folder
  const int devices = std::max(4, argc > 2 ? std::atoi(argv[2]) : 64);
  bench::install_rig(devices, 4);
  std::vector<std::string> keys;
  for (int d = 0; d < 4; ++d)
    for (int c = 1; c <= 4; ++c)
      keys.push_back(bench::SyntheticRig::address(d * (devices / 4)) + ":" + std::to_string(c));
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto started = monitor::walk_start(keys, "bench");
  if (started.code != 200) {
    std::fprintf(stderr, "start failed: %s\n", started.body.dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  monitor::walk_stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const auto bytes =
      std::filesystem::file_size(monitor::walk_dir() / (started.body["id"].get<std::string>() + ".jsonl"));
  const auto rec = monitor::walk_read(started.body["id"]);
  std::printf("16 of %d channels for %.1f s: %zu samples, CPU %.2f %% of a core, %.0f bytes per minute\n", devices * 4,
              wall, rec ? (*rec)["t"].size() : 0, 100.0 * cpu / wall, bytes / wall * 60);
  std::error_code ec;
  std::filesystem::remove_all(core::data_dir(), ec);
  return 0;
}
