// History store figures: one logger pass for 512 channels, and the readers over a full day
// of 256 channels sampled every 2 s (about 11 million rows, generated into a temporary folder).
// Each reader runs in a forked child so its time and peak RSS are its own.
//   build/bench/tools/bench/history_bench --benchmark_counters_tabular=true
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/data_folder.h"
#include "backends/live_set.h"
#include "monitor/alert_notifier.h"
#include "monitor/event_log.h"
#include "monitor/history_logger.h"
#include "monitor/history_store.h"

namespace {

using namespace tess;
using namespace tess::monitor;
namespace fs = std::filesystem;

constexpr double DAY_END = 1734258900.0;
double bench_now() { return DAY_END; }

fs::path fresh_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("tess-bench-") + tag + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

Json rig(int devices, int channels, int tick) {
  Json status = Json::object();
  for (int d = 0; d < devices; ++d) {
    Json chans = Json::object();
    for (int c = 1; c <= channels; ++c) {
      const int v = (d * 7 + c * 13 + tick) % 100;
      chans[std::to_string(c)] = Json{{"name", "Vox " + std::to_string(d * channels + c)},
                                      {"online", v != 3},
                                      {"rf_level", v},
                                      {"audio_level", (v * 3) % 100},
                                      {"battery", v % 6},
                                      {"q_level", v % 5 + 1},
                                      {"rf_dbm", -95 + v / 4}};
    }
    status["10.1." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1)] =
        Json{{"model", "ULXD4Q"}, {"channels", std::move(chans)}};
  }
  return status;
}

// One hour of 512 channels already stored, so each pass meets a grown index (a new entry at
// the end of every key's range touches one index page per channel).
void prefill(const fs::path& dir, int passes) {
  SQLite::Database db((dir / HISTORY_DB).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = OFF");
  db.exec("PRAGMA synchronous = OFF");
  db.exec(
      "CREATE TABLE samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, af INTEGER, batt TEXT, "
      "online INTEGER, flags TEXT)");
  db.exec("CREATE INDEX ix_key_ts ON samples(key, ts)");
  SQLite::Statement ins(db, "INSERT INTO samples VALUES (?, ?, 'Vox', 50, '5', 40, '4', 1, '')");
  SQLite::Transaction tx(db);
  for (int p = 0; p < passes; ++p)
    for (int d = 0; d < 128; ++d)
      for (int c = 1; c <= 4; ++c) {
        ins.reset();
        ins.bind(1, DAY_END - 2.0 * (passes - p));
        ins.bind(2, "10.1.0." + std::to_string(d + 1) + ":" + std::to_string(c));
        ins.exec();
      }
  tx.commit();
}

// arg 0: the database as the store opens it (defaults). For reference only (the store sets
// no pragmas): arg 1 in WAL mode; arg 2 with a 16 MiB page cache, which holds every index
// page a pass touches so nothing spills mid-transaction.
void BM_LoggerPass512(benchmark::State& state) {
  const fs::path dir = fresh_dir("pass");
  app::set_data_dir(dir);
  set_alert_sink_for_tests([](const std::string&, const std::string&) {});
  prefill(dir, 1800);
  auto db = db_conn();
  if (state.range(0) == 1) db->exec("PRAGMA journal_mode = WAL");
  if (state.range(0) == 2) db->exec("PRAGMA cache_size = -16384");
  auto logger = std::make_unique<HistoryLogger>();
  int tick = 0;
  std::vector<Json> statuses;
  for (int i = 0; i < 8; ++i) statuses.push_back(rig(128, 4, i));
  double now = DAY_END;
  for (auto _ : state) {
    now += 2;
    benchmark::DoNotOptimize(logger->snapshot(db.get(), statuses[tick++ % statuses.size()], now));
  }
  logger.reset();  // its prepared insert goes before the connection
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_LoggerPass512)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(5)->ReportAggregatesOnly();

// The same pass without the database: what the flags, the notifier and the line check cost.
void BM_LoggerPass512NoDb(benchmark::State& state) {
  set_alert_sink_for_tests([](const std::string&, const std::string&) {});
  HistoryLogger logger;
  std::vector<Json> statuses;
  for (int i = 0; i < 8; ++i) statuses.push_back(rig(128, 4, i));
  int tick = 0;
  for (auto _ : state) benchmark::DoNotOptimize(logger.snapshot(nullptr, statuses[tick++ % statuses.size()], DAY_END));
}
BENCHMARK(BM_LoggerPass512NoDb)->Unit(benchmark::kMillisecond);

// ---- the full day ----

fs::path DAY_DIR;

// 43,200 passes of 256 channels in one transaction through one prepared multi-row insert.
void generate_day(const fs::path& dir) {
  SQLite::Database db((dir / HISTORY_DB).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Only the generator's own connection runs without a journal; readers use the defaults.
  db.exec("PRAGMA journal_mode = OFF");
  db.exec("PRAGMA synchronous = OFF");
  db.exec("PRAGMA cache_size = -262144");
  db.exec(
      "CREATE TABLE samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, af INTEGER, batt TEXT, "
      "online INTEGER, flags TEXT)");
  db.exec("CREATE INDEX ix_key_ts ON samples(key, ts)");
  constexpr int CH = 256, PASSES = 43200;
  std::string sql = "INSERT INTO samples VALUES ";
  for (int i = 0; i < CH; ++i) sql += i ? ",(?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?)";
  SQLite::Statement ins(db, sql);
  std::vector<std::string> keys, names;
  for (int c = 0; c < CH; ++c) {
    keys.push_back("10.1.0." + std::to_string(c / 4 + 1) + ":" + std::to_string(c % 4 + 1));
    names.push_back("Vox " + std::to_string(c));
  }
  const char* flag_text[] = {"", "", "", "", "", "", "rf", "clip", "batt", "rf,batt"};
  SQLite::Transaction tx(db);
  for (int p = 0; p < PASSES; ++p) {
    const double ts = DAY_END - 86400.0 + 2.0 * p + 0.37;
    ins.reset();
    int k = 1;
    for (int c = 0; c < CH; ++c) {
      const int v = (c * 31 + p) % 100;
      // Episodes a few minutes long, so the event log has real work.
      const int episode = ((p / 97 + c) % 23 == 0) ? (c % 10) : 0;
      ins.bind(k++, ts);
      ins.bind(k++, keys[c]);
      ins.bind(k++, names[c]);
      ins.bind(k++, v);
      ins.bind(k++, "N/A");
      ins.bind(k++, (v * 3) % 100);
      ins.bind(k++, "4");
      ins.bind(k++, ((p / 331 + c) % 61) ? 1 : 0);
      ins.bind(k++, flag_text[episode]);
    }
    ins.exec();
  }
  tx.commit();
}

struct ChildFigures {
  double seconds = 0;
  double peak_rss_mb = 0;
  double size = 0;
};

// Runs fn in a forked child; its wall time and peak RSS come back through a pipe.
ChildFigures in_child(const std::function<double()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto t0 = std::chrono::steady_clock::now();
    const double size = fn();
    ChildFigures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    f.peak_rss_mb = ru.ru_maxrss / 1024.0;
    f.size = size;
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  ChildFigures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) f = {};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

bool KEEP_DAY = false;

void ensure_day() {
  if (!DAY_DIR.empty()) return;
  // TESS_BENCH_DAY_DIR names a folder whose history.db an earlier run generated (kept).
  if (const char* keep = std::getenv("TESS_BENCH_DAY_DIR"); keep && fs::exists(fs::path(keep) / HISTORY_DB)) {
    DAY_DIR = keep;
    KEEP_DAY = true;
    app::set_data_dir(DAY_DIR);
    set_history_clock_for_tests(bench_now);
    return;  // a kept file is already in the page cache
  }
  DAY_DIR = fresh_dir("day");
  const auto t0 = std::chrono::steady_clock::now();
  in_child([] {
    generate_day(DAY_DIR);
    return 0.0;
  });
  std::fprintf(stderr, "generated 24 h x 256 channels in %.1f s (%.0f MB)\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               fs::file_size(DAY_DIR / HISTORY_DB) / 1048576.0);
  app::set_data_dir(DAY_DIR);
  set_history_clock_for_tests(bench_now);
  // Warm the page cache once so every reader sees the same file state.
  in_child([] { return static_cast<double>(history_since(1440).size()); });
}

double INDEX_PLAN_S = 0;

void report(benchmark::State& state, const std::function<double()>& fn, double* keep = nullptr) {
  ensure_day();
  ChildFigures f;
  for (auto _ : state) {
    f = in_child(fn);
    state.SetIterationTime(f.seconds);
  }
  state.counters["peak_rss_MB"] = f.peak_rss_mb;
  state.counters["result"] = f.size;
  if (keep) *keep = f.seconds;
}

void BM_HistorySince1440(benchmark::State& state) {
  report(state, [] {
    const Json h = history_since(1440);
    size_t points = 0;
    for (const auto& [k, v] : h.items()) points += v.size();
    return static_cast<double>(points);
  }, &INDEX_PLAN_S);
}

void BM_HistorySince1440Naive(benchmark::State& state) {
  double naive = 0;
  report(state, [] {
    const Json h = history_since_naive(1440);
    size_t points = 0;
    for (const auto& [k, v] : h.items()) points += v.size();
    return static_cast<double>(points);
  }, &naive);
  if (INDEX_PLAN_S > 0) state.counters["x_slower_than_index_plan"] = naive / INDEX_PLAN_S;
}

void BM_HistoryCsv1440Streamed(benchmark::State& state) {
  report(state, [] {
    FILE* f = std::fopen("/dev/null", "wb");
    double bytes = 0;
    history_csv_to(1440, {[&](std::string_view piece) {
                            bytes += piece.size();
                            std::fwrite(piece.data(), 1, piece.size(), f);
                          },
                          [&] { bytes = 0; }});
    std::fclose(f);
    return bytes;
  });
}

void BM_HistoryCsv1440Whole(benchmark::State& state) {
  report(state, [] { return static_cast<double>(history_csv(1440).size()); });
}

void BM_EventsSince1440(benchmark::State& state) {
  report(state, [] { return static_cast<double>(events_since(1440).size()); });
}

void BM_HistorySince10(benchmark::State& state) {
  report(state, [] { return static_cast<double>(history_since(10).size()); });
}

BENCHMARK(BM_HistorySince1440)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistorySince1440Naive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryCsv1440Streamed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryCsv1440Whole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EventsSince1440)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistorySince10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Never live gear: the logger pass reads only the synthetic rig handed to it.
  tess::backends::set_demo(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!DAY_DIR.empty() && !KEEP_DAY) fs::remove_all(DAY_DIR);
  return 0;
}
