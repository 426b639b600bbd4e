// History store figures: one logger pass for 512 channels, and the readers over a full day
// of 256 channels sampled every 2 s (about 11 million rows, generated into a temporary folder).
// Each reader runs in a forked child so its time and peak RSS are its own.
//   build/bench/tools/bench/history_bench --benchmark_counters_tabular=true
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "monitor/alert_notifier.h"
#include "monitor/event_log.h"
#include "monitor/history_logger.h"
#include "monitor/history_store.h"

namespace {

using namespace tess;
using namespace tess::monitor;
namespace fs = std::filesystem;

constexpr double DAY_END = 1734258900.0;
double bench_now() {
  return DAY_END;
}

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

// ---- what a pass asks of the disk ----

// A pass-through file layer that counts syncs, the time spent in them and the bytes written, so the
// figures show how much of a pass is the durable commit rather than our own work.
struct DiskMeter {
  int64_t syncs = 0, sync_ns = 0, writes = 0, write_bytes = 0;
} METER;

struct MeterFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default layer's file, allocated right behind this struct
};

sqlite3_vfs* REAL_VFS = nullptr;
sqlite3_io_methods METER_IO{};

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<MeterFile*>(f)->real;
}

int meter_close(sqlite3_file* f) {
  return real_of(f)->pMethods->xClose(real_of(f));
}
int meter_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int meter_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  ++METER.writes;
  METER.write_bytes += n;
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int meter_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int meter_sync(sqlite3_file* f, int flags) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  ++METER.syncs;
  METER.sync_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  return rc;
}
int meter_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int meter_lock(sqlite3_file* f, int l) {
  return real_of(f)->pMethods->xLock(real_of(f), l);
}
int meter_unlock(sqlite3_file* f, int l) {
  return real_of(f)->pMethods->xUnlock(real_of(f), l);
}
int meter_check(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int meter_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int meter_sector(sqlite3_file* f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int meter_caps(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int meter_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, pp);
}
int meter_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void meter_shm_barrier(sqlite3_file* f) {
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int meter_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int meter_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, pp);
}
int meter_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

int meter_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* mf = reinterpret_cast<MeterFile*>(f);
  mf->real = reinterpret_cast<sqlite3_file*>(mf + 1);
  const int rc = REAL_VFS->xOpen(REAL_VFS, name, mf->real, flags, out_flags);
  // The default layer leaves pMethods null on failure; so must we, or SQLite would close it.
  mf->base.pMethods = (rc == SQLITE_OK && mf->real->pMethods) ? &METER_IO : nullptr;
  return rc;
}

// Installs the meter as the default layer, so the store's own connections go through it.
void install_disk_meter() {
  static sqlite3_vfs vfs;
  if (REAL_VFS) return;
  REAL_VFS = sqlite3_vfs_find(nullptr);
  vfs = *REAL_VFS;
  vfs.zName = "tess-disk-meter";
  vfs.szOsFile = static_cast<int>(sizeof(MeterFile)) + REAL_VFS->szOsFile;
  vfs.xOpen = meter_open;
  METER_IO = sqlite3_io_methods{3,
                                meter_close,
                                meter_read,
                                meter_write,
                                meter_truncate,
                                meter_sync,
                                meter_size,
                                meter_lock,
                                meter_unlock,
                                meter_check,
                                meter_control,
                                meter_sector,
                                meter_caps,
                                meter_shm_map,
                                meter_shm_lock,
                                meter_shm_barrier,
                                meter_shm_unmap,
                                meter_fetch,
                                meter_unfetch};
  sqlite3_vfs_register(&vfs, 1);
}

// One hour of 512 channels already stored, so each pass meets a grown index (a new entry at
// the end of every key's range touches one index page per channel).
void generate_hour(const fs::path& dir, int passes) {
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

// The hour is generated once per run and copied for each repetition, so every repetition starts
// from the same file.
void prefill(const fs::path& dir) {
  static const fs::path hour = [] {
    const fs::path d = fresh_dir("hour");
    generate_hour(d, 1800);
    return d;
  }();
  fs::copy_file(hour / HISTORY_DB, dir / HISTORY_DB);
}

// arg 0: the database as the store opens it (SQLite's defaults). For reference only, what other
// choices would cost: arg 1 in WAL mode without a sync per commit; arg 2 with a 16 MiB page
// cache, which holds every index page a pass touches so nothing spills mid-transaction; arg 3
// with the defaults on an empty database, as in the first minutes after a reset; arg 4 in WAL
// mode with a checkpoint every 10,000 pages instead of 1,000; arg 5 with the defaults but the
// index on (ts, key), where a pass appends to a few pages instead of one per channel.
// Counters per pass: syncs and the time spent in them, bytes handed to the files (journal and
// database), and the thread's user and system CPU time.
void BM_LoggerPass512(benchmark::State& state) {
  const fs::path dir = fresh_dir("pass");
  core::set_data_dir(dir);
  set_alert_sink_for_tests([](const std::string&, const std::string&) {});
  if (state.range(0) != 3) prefill(dir);
  install_disk_meter();
  std::unique_ptr<SQLite::Database> db;
  if (state.range(0) == 5) {
    // Not through db_conn(), which would put the store's own index back.
    db = std::make_unique<SQLite::Database>((dir / HISTORY_DB).string(), SQLite::OPEN_READWRITE);
    db->exec("DROP INDEX ix_key_ts; CREATE INDEX ix_ts_key ON samples(ts, key)");
  } else {
    db = db_conn();
  }
  // The prefilled hour is rolled up first: the figure is a pass in steady state, not the
  // backfill of a file from before the rollup.
  while (state.range(0) != 5 && !rollup_complete(*db)) {
    SQLite::Transaction tx(*db);
    rollup_step(*db);
    tx.commit();
  }
  if (state.range(0) == 1) db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  if (state.range(0) == 2) db->exec("PRAGMA cache_size = -16384");
  if (state.range(0) == 4)
    db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 10000");
  auto logger = std::make_unique<HistoryLogger>();
  int tick = 0;
  std::vector<Json> statuses;
  for (int i = 0; i < 8; ++i) statuses.push_back(rig(128, 4, i));
  double now = DAY_END;
  const DiskMeter before = METER;
  rusage r0{}, r1{};
  getrusage(RUSAGE_THREAD, &r0);
  for (auto _ : state) {
    now += 2;
    benchmark::DoNotOptimize(logger->snapshot(db.get(), statuses[tick++ % statuses.size()], now));
  }
  getrusage(RUSAGE_THREAD, &r1);
  const double passes = static_cast<double>(state.iterations());
  auto ms = [](const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_usec - a.tv_usec) / 1e3;
  };
  state.counters["syncs"] = (METER.syncs - before.syncs) / passes;
  state.counters["sync_ms"] = (METER.sync_ns - before.sync_ns) / 1e6 / passes;
  state.counters["written_KiB"] = (METER.write_bytes - before.write_bytes) / 1024.0 / passes;
  state.counters["user_ms"] = ms(r0.ru_utime, r1.ru_utime) / passes;
  state.counters["sys_ms"] = ms(r0.ru_stime, r1.ru_stime) / passes;
  logger.reset();  // its prepared insert goes before the connection
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_LoggerPass512)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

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

// The generated day has no rollup yet, like a file from before it: the logger's backfill steps
// (each inside a pass's commit) until it is complete. Prints what a step costs.
void roll_up_day() {
  auto db = db_conn();
  int steps = 0;
  double total = 0, worst = 0;
  while (!rollup_complete(*db)) {
    const auto t0 = std::chrono::steady_clock::now();
    SQLite::Transaction tx(*db);
    rollup_step(*db);
    tx.commit();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += s, worst = std::max(worst, s), ++steps;
  }
  if (steps)
    std::fprintf(stderr, "rollup backfill: %d steps, %.0f ms a step on average, %.0f ms at most\n", steps,
                 total * 1e3 / steps, worst * 1e3);
}

void ensure_day() {
  if (!DAY_DIR.empty()) return;
  // TESS_BENCH_DAY_DIR names a folder whose history.db an earlier run generated (kept).
  if (const char* keep = std::getenv("TESS_BENCH_DAY_DIR"); keep && fs::exists(fs::path(keep) / HISTORY_DB)) {
    DAY_DIR = keep;
    KEEP_DAY = true;
    core::set_data_dir(DAY_DIR);
    set_history_clock_for_tests(bench_now);
    roll_up_day();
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
  core::set_data_dir(DAY_DIR);
  set_history_clock_for_tests(bench_now);
  roll_up_day();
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
  report(
      state,
      [] {
        const Json h = history_since(1440);
        size_t points = 0;
        for (const auto& [k, v] : h.items()) points += v.size();
        return static_cast<double>(points);
      },
      &INDEX_PLAN_S);
}

void BM_HistorySince1440Naive(benchmark::State& state) {
  double naive = 0;
  report(
      state,
      [] {
        const Json h = history_since_naive(1440);
        size_t points = 0;
        for (const auto& [k, v] : h.items()) points += v.size();
        return static_cast<double>(points);
      },
      &naive);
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

// The longest window still read from the samples (every row of 79 minutes).
void BM_HistorySince79(benchmark::State& state) {
  report(state, [] { return static_cast<double>(history_since(79).size()); });
}

void BM_HistorySince10(benchmark::State& state) {
  report(state, [] { return static_cast<double>(history_since(10).size()); });
}

BENCHMARK(BM_HistorySince1440)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistorySince1440Naive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryCsv1440Streamed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryCsv1440Whole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EventsSince1440)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistorySince79)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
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
