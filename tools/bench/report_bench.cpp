// What a problem report costs on the host: scrubbing the largest diagnostics text, building
// the diagnostics with a full debug log, and the cached address list every status reaches.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/data_folder.h"
#include "host/network_addresses.h"
#include "host/problem_report.h"
#include "http/pairing.h"

namespace {

namespace fs = std::filesystem;

// Log-like lines with the secrets the scrubber looks for, about every tenth line.
std::string log_text(size_t bytes) {
  // This is the token World loads with load_remote_token(), so world() has to run before the first
  // call here.
  const std::string token = tess::http::remote_token();
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "2026-12-21 03:12:0" + std::to_string(i % 10) +
           " backends/shure/shure_client.cpp:" + std::to_string(100 + i % 400);
    switch (i % 10) {
      case 0:
        out += " GET /status?k=" + token + "&rev=" + std::to_string(i);
        break;
      case 3:
        out += " Authorization: Bearer abcdefghijklmnop";
        break;
      case 6:
        out += " {\"password\": \"Sh0wTime!\"} from https://admin:pw@10.0.0.9/api";
        break;
      default:
        out += " runtime_error | connection reset by 10.10.1.20:2202";
        break;
    }
    out += '\n';
  }
  // The loop adds whole lines until the size is reached or passed, so the cut gives exactly the
  // requested bytes and can end in the middle of a line.
  return out.substr(0, bytes);
}

// The order in the constructor matters: the data folder is set before the token is loaded, and the
// token is loaded before log_text() puts it into the log.
struct World {
  World() {
    dir = fs::temp_directory_path() / "tess_report_bench";
    fs::create_directories(dir);
    tess::core::set_data_dir(dir);
    tess::http::load_remote_token();
    // The temporary stream closes at the end of this statement, so the whole 256 KiB is on disk
    // before a benchmark reads it.
    std::ofstream(dir / "debug.log") << log_text(262144);
    tess::host::set_old_log_dir_for_tests(dir / "none");
  }
  fs::path dir;
};
// Built on the first call and then shared, so each benchmark calls it before its timed loop.
World& world() {
  static World w;
  return w;
}

void BM_ScrubDiagnostics(benchmark::State& state) {
  world();
  const std::string text = log_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tess::host::scrub_secrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubDiagnostics)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);

void BM_DiagReport(benchmark::State& state) {
  world();
  for (auto _ : state) benchmark::DoNotOptimize(tess::host::diag_report());
}
BENCHMARK(BM_DiagReport)->Unit(benchmark::kMicrosecond);

void BM_LanIpsCached(benchmark::State& state) {
  world();
  // This untimed call fills the cache, so the loop does not pay for the first lookup.
  tess::host::lan_ips();
  for (auto _ : state) benchmark::DoNotOptimize(tess::host::lan_ips());
}
BENCHMARK(BM_LanIpsCached);

}  // namespace
