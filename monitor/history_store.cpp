#include "monitor/history_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "core/csv_text.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/thread_annotations.h"
#include "monitor/sqlite_raw.h"
#include "monitor/thresholds.h"

namespace tess::monitor {
namespace fs = std::filesystem;

namespace {

Mutex RESET_MUTEX;
std::optional<std::string> _DB_RESET GUARDED_BY(RESET_MUTEX);
std::atomic<double (*)()> CLOCK{nullptr};
std::atomic<size_t> SPLIT_ROWS{400000};

// Waits out the other side's short write or read instead of failing at once.
constexpr int BUSY_MS = 3000;

Json column_json(const RawStmt& st, int i) {
  switch (st.type(i)) {
    case SQLITE_INTEGER:
      return Json(st.integer(i));
    case SQLITE_FLOAT:
      return Json(st.real(i));
    case SQLITE_TEXT:
      return Json(std::string(st.text(i)));
    default:
      return Json(nullptr);
  }
}

// flags_for's order, so a bucket's flags read as a single sample's would.
constexpr const char* FLAG_ORDER[] = {"rf", "clip", "batt", "rfint", "tv", "warn"};

// One timeline point made of every sample (or rollup minute) of its bucket: the dips and
// peaks a technician looks for survive the thinning.
struct Bucket {
  double t = 0, last_t = 0;
  int64_t first_rowid = 0;
  bool any = false;
  Json rf, af, batt, name;
  uint32_t mask = 0;
  std::vector<std::string> other;  // flags without a bit, as first met
  int on = 1;

  static bool lower(const Json& a, const Json& b) { return a.get<double>() < b.get<double>(); }
  void add(double t0, double t1, int64_t rowid, Json rf_v, Json af_v, Json batt_v, Json name_v, int online,
           uint32_t bits) {
    if (!any || t0 < t || (t0 == t && rowid < first_rowid)) t = t0, first_rowid = rowid;
    if (!any || t1 >= last_t) last_t = t1, batt = std::move(batt_v), name = std::move(name_v);
    if (rf_v.is_number() && (!rf.is_number() || lower(rf_v, rf))) rf = std::move(rf_v);
    if (af_v.is_number() && (!af.is_number() || lower(af, af_v))) af = std::move(af_v);
    mask |= bits;
    on = std::min(on, online ? 1 : 0);
    any = true;
  }
  // A stored flags text: known flags to bits, the rest kept by name.
  void add_flags(std::string_view joined) {
    size_t start = 0;
    while (start <= joined.size()) {
      size_t end = joined.find(',', start);
      if (end == std::string_view::npos) end = joined.size();
      const auto f = joined.substr(start, end - start);
      if (!f.empty()) {
        if (const uint32_t bit = flag_bit(f))
          mask |= bit;
        else if (std::find(other.begin(), other.end(), f) == other.end())
          other.emplace_back(f);
      }
      start = end + 1;
    }
  }
  Json point() const {
    std::string flags;
    for (size_t i = 0; i < std::size(FLAG_ORDER); ++i)
      if (mask & (1u << i)) flags += (flags.empty() ? "" : ",") + std::string(FLAG_ORDER[i]);
    for (const auto& f : other) flags += (flags.empty() ? "" : ",") + f;
    Json p = Json::object();
    p["t"] = t;
    p["rf"] = rf;
    p["af"] = af;
    p["batt"] = batt;
    p["flags"] = std::move(flags);
    p["name"] = name;
    p["on"] = on;
    return p;
  }
};

// Consecutive samples per bucket for short windows: the step of the old every-n-th thinning.
size_t step_of(size_t n) {
  return n > static_cast<size_t>(TIMELINE_POINTS) ? n / TIMELINE_POINTS : 1;
}

// Long windows: buckets of whole minutes, aligned to the clock so they stay put between polls.
int64_t minutes_per_bucket(int mins) {
  return std::max(1, mins / TIMELINE_POINTS);
}
int64_t first_minute(double cutoff) {
  return static_cast<int64_t>(std::ceil(cutoff / 60.0));
}

// A raw sample row (ts, name, rf, af, batt, online, flags, rowid at the given columns).
void add_row(Bucket& b, const RawStmt& st, int ts, int name, int rf, int af, int batt, int online, int flags,
             int rowid) {
  const double t = st.real(ts);
  b.add(t, t, st.integer(rowid), column_json(st, rf), column_json(st, af), column_json(st, batt), column_json(st, name),
        static_cast<int>(st.integer(online)), 0);
  b.add_flags(st.text(flags));
}

void csv_cell(std::string& out, const RawStmt& st, int i) {
  switch (st.type(i)) {
    case SQLITE_INTEGER:
      core::csv_integer(out, st.integer(i));
      break;
    case SQLITE_FLOAT:
      core::csv_number(out, st.real(i));
      break;
    case SQLITE_TEXT:
      core::csv_text(out, st.text(i));
      break;
    default:
      break;
  }
}

const char* CSV_HEADER = "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n";

}  // namespace

double history_now() {
  if (auto f = CLOCK.load()) return f();
  return core::wall_seconds();
}

void set_history_clock_for_tests(double (*now)()) {
  CLOCK = now;
}

size_t reader_split_rows() {
  return SPLIT_ROWS.load();
}
void set_reader_split_for_tests(size_t rows) {
  SPLIT_ROWS = rows ? rows : 400000;
}

void reset_history_for_tests() {
  CLOCK = nullptr;
  SPLIT_ROWS = 400000;
  MutexLock hold(RESET_MUTEX);
  _DB_RESET.reset();
}

fs::path history_path() {
  return core::data_path(HISTORY_DB);
}

namespace {

bool has_table(SQLite::Database& db, const char* name) {
  SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.executeStep();
}

// Without the rollup the readers still answer from the samples, so a file the rollup cannot
// be added to (full disk, read-only copy) stays readable.
void ensure_rollup(SQLite::Database& db) {
  try {
    if (has_table(db, "minutes_state")) return;
    db.exec("BEGIN IMMEDIATE");
    try {
      if (!has_table(db, "minutes_state")) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS minutes (m INTEGER NOT NULL, key TEXT NOT NULL, t0 REAL, t1 REAL, r0 INTEGER, "
            "rf, af, batt, online INTEGER, flags INTEGER, name, PRIMARY KEY (m, key)) WITHOUT ROWID");
        // The rows already stored are left to the logger's backfill.
        db.exec("CREATE TABLE minutes_state (lo INTEGER, hi INTEGER)");
        db.exec("INSERT INTO minutes_state SELECT n, n FROM (SELECT coalesce(max(rowid), 0) + 1 AS n FROM samples)");
      }
      db.exec("COMMIT");
    } catch (...) {
      db.exec("ROLLBACK");
      throw;
    }
  } catch (const SQLite::Exception&) {
    dbg("history rollup");
  }
}

}  // namespace

std::unique_ptr<SQLite::Database> db_conn() {
  auto db = std::make_unique<SQLite::Database>(
      history_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, BUSY_MS);
  try {
    db->exec(
        "CREATE TABLE IF NOT EXISTS samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, af INTEGER, "
        "batt TEXT, online INTEGER, flags TEXT)");
    db->exec("CREATE INDEX IF NOT EXISTS ix_key_ts ON samples(key, ts)");
  } catch (const SQLite::Exception&) {
    db.reset();
    throw;
  }
  ensure_rollup(*db);
  return db;
}

bool _db_bad(const std::exception& e) {
  if (!dynamic_cast<const SQLite::Exception*>(&e)) return false;
  std::string m = e.what();
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  return m.find("malformed") != std::string::npos || m.find("not a database") != std::string::npos;
}

bool _do_history_reset(const std::string& reason) {
  const time_t t = static_cast<time_t>(history_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const fs::path db = history_path();
  bool complete = true;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path from = db.string() + suffix;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    const fs::path to = db.parent_path() / (std::string("history.corrupt-") + stamp + suffix + ".db");
    fs::rename(from, to, ec);
    if (ec) complete = false;
  }
  std::cerr << "[history] " << (complete ? "reset" : "reset pending") << ": " << log_safe(reason)
            << " (kept as history.corrupt-" << stamp << ".db)" << std::endl;
  return complete;
}

void _history_bad(const std::exception& e) {
  if (!_db_bad(e)) return;
  if (_do_history_reset(e.what())) return;
  MutexLock hold(RESET_MUTEX);
  _DB_RESET = e.what();
}

std::optional<std::string> take_reset_request() {
  MutexLock hold(RESET_MUTEX);
  auto r = std::move(_DB_RESET);
  _DB_RESET.reset();
  return r;
}

void history_startup_check() {
  bool ok = false;
  try {
    auto db = db_conn();
    SQLite::Statement st(*db, "PRAGMA quick_check");
    ok = st.executeStep() && st.getColumn(0).getString() == "ok";
  } catch (const SQLite::Exception&) {
    ok = false;
  }
  if (!ok) _do_history_reset("quick_check failed at startup");
}

int parse_mins(std::string_view text, int fallback) {
  const auto v = parse_whole(std::string(text));
  if (!v) return fallback;
  return static_cast<int>(std::clamp<long long>(*v, 1, RETAIN_HOURS * 60));
}

std::vector<std::string> stored_keys(SQLite::Database& db) {
  std::vector<std::string> keys;
  SQLite::Statement first(db, "SELECT min(key) FROM samples");
  if (!first.executeStep() || first.getColumn(0).isNull()) return keys;
  keys.push_back(first.getColumn(0).getString());
  SQLite::Statement next(db, "SELECT key FROM samples WHERE key > ? ORDER BY key LIMIT 1");
  while (true) {
    next.reset();
    next.bind(1, keys.back());
    if (!next.executeStep()) break;
    keys.push_back(next.getColumn(0).getString());
  }
  return keys;
}

namespace {

// One read transaction for all of a reader's statements: one shared lock and one snapshot,
// instead of a lock round trip per look-up.
struct ReadTx {
  SQLite::Database& db;
  explicit ReadTx(SQLite::Database& d) : db(d) { db.exec("BEGIN"); }
  ~ReadTx() {
    try {
      db.exec("COMMIT");
    } catch (...) {
    }
  }
};

struct Series {
  std::string key;
  std::vector<Bucket> buckets;
  const Bucket* first() const {
    for (const auto& b : buckets)
      if (b.any) return &b;
    return nullptr;
  }
  double first_ts() const { return first() ? first()->t : 0; }
  int64_t first_rowid() const { return first() ? first()->first_rowid : 0; }
};

// Keys in the order of their first sample, as a reading in time order meets them.
Json series_json(std::vector<Series>& series) {
  std::sort(series.begin(), series.end(), [](const Series& a, const Series& b) {
    return a.first_ts() != b.first_ts() ? a.first_ts() < b.first_ts() : a.first_rowid() < b.first_rowid();
  });
  Json out = Json::object();
  for (auto& s : series) {
    Json pts = Json::array();
    for (const auto& b : s.buckets)
      if (b.any) pts.push_back(b.point());
    out[s.key] = std::move(pts);
  }
  return out;
}

// Short windows. Each key's (rowid) list from the covering index, then every row, fetched in
// rowid order so consecutive look-ups land on neighbouring table pages, into buckets of
// consecutive samples. The raw statement API keeps the per-entry cost down to a step and a read.
void read_series(SQLite::Database& db, const std::vector<std::string>& keys, size_t from, size_t stride, double cutoff,
                 std::vector<Series>& out) {
  ReadTx read_tx(db);
  RawStmt idx(db, "SELECT rowid FROM samples WHERE key = ? AND ts >= ? ORDER BY ts");
  RawStmt row(db, "SELECT ts, name, rf, af, batt, online, flags, rowid FROM samples WHERE rowid = ?");
  struct Want {
    int64_t rowid;
    uint32_t series, bucket;
  };
  std::vector<Want> wants;
  std::vector<int64_t> rowids;
  for (size_t i = from; i < keys.size(); i += stride) {
    rowids.clear();
    idx.reset();
    idx.bind(1, std::string_view(keys[i]));
    idx.bind(2, cutoff);
    while (idx.step()) rowids.push_back(idx.integer(0));
    if (rowids.empty()) continue;
    const size_t step = step_of(rowids.size());
    for (size_t j = 0; j < rowids.size(); ++j)
      wants.push_back({rowids[j], static_cast<uint32_t>(out.size()), static_cast<uint32_t>(j / step)});
    out.push_back(Series{keys[i], std::vector<Bucket>((rowids.size() + step - 1) / step)});
  }
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) { return a.rowid < b.rowid; });
  // A row deleted between the two reads (pruning) leaves its bucket without it.
  for (const Want& w : wants) {
    row.reset();
    row.bind(1, w.rowid);
    if (row.step()) add_row(out[w.series].buckets[w.bucket], row, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

// Short windows in one sequential read: each key's count from the index fixes its step, then
// the window's rows in table order (time order per key) go to their buckets. False when some
// key's rows are not in time order (a clock that stepped back); the index plan then runs.
bool history_by_range(SQLite::Database& db, const std::vector<std::string>& keys, double cutoff,
                      std::vector<Series>& out) {
  ReadTx read_tx(db);
  struct Walk {
    size_t step = 1, seen = 0;
    double last_ts = -1e300;
  };
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Walk> walks;
  int64_t lo = INT64_MAX;
  RawStmt count(db, "SELECT count(*), min(rowid) FROM samples INDEXED BY ix_key_ts WHERE key = ? AND ts >= ?");
  for (const auto& k : keys) {
    count.reset();
    count.bind(1, std::string_view(k));
    count.bind(2, cutoff);
    if (!count.step() || count.integer(0) == 0) continue;
    const auto n = static_cast<size_t>(count.integer(0));
    lo = std::min(lo, count.integer(1));
    index.emplace(k, out.size());
    walks.push_back({step_of(n), 0});
    out.push_back(Series{k, std::vector<Bucket>((n + step_of(n) - 1) / step_of(n))});
  }
  if (out.empty()) return true;
  RawStmt st(db, "SELECT ts, key, name, rf, af, batt, online, flags, rowid FROM samples WHERE rowid >= ? AND ts >= ?");
  st.bind(1, lo);
  st.bind(2, cutoff);
  while (st.step()) {
    auto it = index.find(st.text(1));
    if (it == index.end()) continue;  // written after the counts
    Walk& w = walks[it->second];
    const double ts = st.real(0);
    if (ts < w.last_ts) return false;
    w.last_ts = ts;
    auto& buckets = out[it->second].buckets;
    const size_t slot = w.seen++ / w.step;
    if (slot >= buckets.size()) continue;
    add_row(buckets[slot], st, 0, 2, 3, 4, 5, 6, 7, 8);
  }
  return true;
}

Json history_by_samples(SQLite::Database& db, double cutoff, int mins) {
  const auto keys = stored_keys(db);
  {
    std::vector<Series> series;
    if (history_by_range(db, keys, cutoff, series)) return series_json(series);
  }
  // Long windows walk millions of index entries: a few readers share the keys, each on a
  // short-lived connection of its own.
  const size_t rows_hint = keys.size() * static_cast<size_t>(mins) * 30;
  const size_t workers =
      rows_hint < reader_split_rows()
          ? 1
          : std::min<size_t>({HISTORY_READERS, keys.size(), std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::vector<Series>> parts(workers);
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w)
    threads.emplace_back([&, w] {
      try {
        auto own = db_conn();
        read_series(*own, keys, w, workers, cutoff, parts[w]);
      } catch (...) {
        failures[w] = std::current_exception();
      }
    });
  try {
    read_series(db, keys, 0, workers, cutoff, parts[0]);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& t : threads) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  std::vector<Series> series;
  for (auto& p : parts)
    for (auto& s : p) series.push_back(std::move(s));
  return series_json(series);
}

// Buckets of whole minutes per key, filled in any order.
struct MinuteBuckets {
  int64_t m0, per;
  std::unordered_map<std::string, size_t> index;
  std::vector<Series> series;
  Bucket& at(std::string_view key, int64_t m) {
    auto it = index.find(std::string(key));
    if (it == index.end()) {
      it = index.emplace(std::string(key), series.size()).first;
      series.push_back(Series{std::string(key), {}});
    }
    auto& b = series[it->second].buckets;
    // Aligned to the clock, not to the window: the first bucket may be a partial one.
    const auto slot = static_cast<size_t>(m / per - m0 / per);
    if (b.size() <= slot) b.resize(slot + 1);
    return b[slot];
  }
};

std::pair<int64_t, int64_t> rollup_state(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT lo, hi FROM minutes_state");
  if (!st.executeStep()) return {INT64_MAX, INT64_MAX};
  return {st.getColumn(0).getInt64(), st.getColumn(1).getInt64()};
}

int64_t lowest_rowid(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT min(rowid) FROM samples");
  return st.executeStep() && !st.getColumn(0).isNull() ? st.getColumn(0).getInt64() : INT64_MAX;
}

// Samples of rowid from lo (to hi) with ts at or after since, into their minute buckets.
void add_samples(SQLite::Database& db, int64_t lo, int64_t hi, double since, MinuteBuckets& mb) {
  RawStmt st(db,
             "SELECT ts, key, name, rf, af, batt, online, flags, rowid FROM samples WHERE rowid >= ? AND rowid < ? AND "
             "ts >= ?");
  st.bind(1, lo);
  st.bind(2, hi);
  st.bind(3, since);
  while (st.step()) {
    const auto m = static_cast<int64_t>(std::floor(st.real(0) / 60.0));
    add_row(mb.at(st.text(1), m), st, 0, 2, 3, 4, 5, 6, 7, 8);
  }
}

Json history_by_minutes(SQLite::Database& db, double cutoff, int mins) {
  ReadTx read_tx(db);
  const int64_t m0 = first_minute(cutoff);
  MinuteBuckets mb{m0, minutes_per_bucket(mins), {}, {}};
  RawStmt st(db, "SELECT m, key, t0, t1, r0, rf, af, batt, online, flags, name FROM minutes WHERE m >= ?");
  st.bind(1, m0);
  while (st.step())
    mb.at(st.text(1), st.integer(0))
        .add(st.real(2), st.real(3), st.integer(4), column_json(st, 5), column_json(st, 6), column_json(st, 7),
             column_json(st, 10), static_cast<int>(st.integer(8)), static_cast<uint32_t>(st.integer(9)));
  // What the logger wrote since its last roll-up (and anything written around it).
  add_samples(db, rollup_state(db).second, INT64_MAX, static_cast<double>(m0) * 60.0, mb);
  return series_json(mb.series);
}

// Merges one minute into the rollup; SQLite's two-argument min/max are NULL when either is.
const char* UPSERT_MINUTE =
    "INSERT INTO minutes (m, key, t0, t1, r0, rf, af, batt, online, flags, name) VALUES (?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT (m, key) DO UPDATE SET "
    "r0 = CASE WHEN excluded.t0 < t0 OR (excluded.t0 = t0 AND excluded.r0 < r0) THEN excluded.r0 ELSE r0 END, "
    "t0 = min(t0, excluded.t0), "
    "batt = CASE WHEN excluded.t1 >= t1 THEN excluded.batt ELSE batt END, "
    "name = CASE WHEN excluded.t1 >= t1 THEN excluded.name ELSE name END, "
    "t1 = max(t1, excluded.t1), "
    "rf = coalesce(min(rf, excluded.rf), rf, excluded.rf), "
    "af = coalesce(max(af, excluded.af), af, excluded.af), "
    "online = min(online, excluded.online), flags = flags | excluded.flags";

void bind_json(SQLite::Statement& st, int i, const Json& v) {
  if (v.is_number_integer())
    st.bind(i, static_cast<int64_t>(v.get<int64_t>()));
  else if (v.is_number())
    st.bind(i, v.get<double>());
  else if (v.is_string())
    st.bind(i, v.get_ref<const std::string&>());
  else
    st.bind(i);
}

// Rolls the samples of rowid lo..hi up into their minutes (merged with what is there).
void roll_rows(SQLite::Database& db, int64_t lo, int64_t hi) {
  std::map<std::pair<std::string, int64_t>, Bucket> minutes;
  {
    RawStmt st(db,
               "SELECT ts, key, name, rf, af, batt, online, flags, rowid FROM samples WHERE rowid >= ? AND rowid < ?");
    st.bind(1, lo);
    st.bind(2, hi);
    while (st.step()) {
      const auto m = static_cast<int64_t>(std::floor(st.real(0) / 60.0));
      add_row(minutes[{std::string(st.text(1)), m}], st, 0, 2, 3, 4, 5, 6, 7, 8);
    }
  }
  SQLite::Statement up(db, UPSERT_MINUTE);
  for (const auto& [at, b] : minutes) {
    up.reset();
    up.bind(1, static_cast<int64_t>(at.second));
    up.bind(2, at.first);
    up.bind(3, b.t);
    up.bind(4, b.last_t);
    up.bind(5, static_cast<int64_t>(b.first_rowid));
    bind_json(up, 6, b.rf);
    bind_json(up, 7, b.af);
    bind_json(up, 8, b.batt);
    up.bind(9, b.on);
    // Flags the rollup has no bit for are left to the short windows.
    up.bind(10, static_cast<int64_t>(b.mask));
    bind_json(up, 11, b.name);
    up.exec();
  }
}

}  // namespace

uint32_t flag_bit(std::string_view flag) {
  for (size_t i = 0; i < std::size(FLAG_ORDER); ++i)
    if (flag == FLAG_ORDER[i]) return 1u << i;
  return 0;
}

bool rollup_complete(SQLite::Database& db) {
  if (!has_table(db, "minutes_state")) return false;
  return rollup_state(db).first <= lowest_rowid(db);
}

int64_t rollup_step(SQLite::Database& db) {
  if (!has_table(db, "minutes_state")) return 0;
  auto [lo, hi] = rollup_state(db);
  SQLite::Statement top(db, "SELECT coalesce(max(rowid), 0) + 1 FROM samples");
  top.executeStep();
  const int64_t end = top.getColumn(0).getInt64();
  if (end < hi) {
    // Rowids started over (the table was emptied): roll everything up afresh.
    db.exec("DELETE FROM minutes");
    lo = hi = end;
  }
  int64_t rolled = end - hi;
  if (end > hi) roll_rows(db, hi, end);
  const int64_t low = lowest_rowid(db);
  int64_t new_lo = lo;
  if (lo > low) {
    new_lo = std::max(low, lo - BACKFILL_ROWS);
    roll_rows(db, new_lo, lo);
    rolled += lo - new_lo;
  }
  SQLite::Statement set(db, "UPDATE minutes_state SET lo = ?, hi = ?");
  set.bind(1, static_cast<int64_t>(new_lo));
  set.bind(2, static_cast<int64_t>(end));
  set.exec();
  return rolled;
}

Json history_since(int mins) {
  mins = std::clamp(mins, 1, RETAIN_HOURS * 60);
  const double cutoff = history_now() - mins * 60.0;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = db_conn();
    if (mins >= ROLLUP_FROM_MINS && rollup_complete(*db)) return history_by_minutes(*db, cutoff, mins);
    if (mins >= ROLLUP_FROM_MINS) {
      // Until the backfill is done: every sample, the slow way, into the same buckets.
      MinuteBuckets mb{first_minute(cutoff), minutes_per_bucket(mins), {}, {}};
      add_samples(*db, 0, INT64_MAX, static_cast<double>(mb.m0) * 60.0, mb);
      return series_json(mb.series);
    }
    return history_by_samples(*db, cutoff, mins);
  } catch (const SQLite::Exception& e) {
    db.reset();
    _history_bad(e);
    return Json::object();
  }
}

Json history_since_naive(int mins) {
  mins = std::clamp(mins, 1, RETAIN_HOURS * 60);
  const double cutoff = history_now() - mins * 60.0;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = db_conn();
    if (mins >= ROLLUP_FROM_MINS) {
      MinuteBuckets mb{first_minute(cutoff), minutes_per_bucket(mins), {}, {}};
      add_samples(*db, 0, INT64_MAX, static_cast<double>(mb.m0) * 60.0, mb);
      return series_json(mb.series);
    }
    RawStmt st(
        *db, "SELECT ts, key, name, rf, af, batt, online, flags, rowid FROM samples WHERE ts >= ? ORDER BY ts, rowid");
    st.bind(1, cutoff);
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<Bucket>> groups;
    while (st.step()) {
      std::string key(st.text(1));
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.emplace_back();
      add_row(it->second.back(), st, 0, 2, 3, 4, 5, 6, 7, 8);
    }
    std::vector<Series> series;
    for (const auto& key : order) {
      auto& rows = groups[key];
      const size_t step = step_of(rows.size());
      Series s{key, std::vector<Bucket>((rows.size() + step - 1) / step)};
      for (size_t i = 0; i < rows.size(); ++i) {
        Bucket& b = s.buckets[i / step];
        const Bucket& r = rows[i];
        b.add(r.t, r.last_t, r.first_rowid, r.rf, r.af, r.batt, r.name, r.on, r.mask);
        for (const auto& f : r.other) b.add_flags(f);
      }
      series.push_back(std::move(s));
    }
    return series_json(series);
  } catch (const SQLite::Exception& e) {
    db.reset();
    _history_bad(e);
    return Json::object();
  }
}

bool history_csv_to(int mins, const CsvSink& sink) {
  mins = std::clamp(mins, 1, RETAIN_HOURS * 60);
  const double cutoff = history_now() - mins * 60.0;
  std::string buf = CSV_HEADER;
  auto flush = [&](bool force) {
    if (force || buf.size() >= (1u << 20)) {
      sink.write(buf);
      buf.clear();
    }
  };
  std::unique_ptr<SQLite::Database> db;
  try {
    db = db_conn();
    // Rows go in in time order, so table order is time order unless the clock stepped back;
    // then the CSV starts over from a sorted read.
    for (const char* sql :
         {"SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples WHERE ts > ?",
          "SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples WHERE ts > ? ORDER BY ts, rowid"}) {
      RawStmt st(*db, sql);
      st.bind(1, cutoff);
      double prev_ts = -1e300;
      int64_t stamp_sec = INT64_MIN;
      std::string stamp;
      bool unordered = false;
      while (st.step()) {
        const double ts = st.real(0);
        if (ts < prev_ts) {
          unordered = true;
          break;
        }
        prev_ts = ts;
        const auto sec = static_cast<int64_t>(std::floor(ts));
        if (sec != stamp_sec) stamp_sec = sec, stamp = core::local_time_text(ts);
        buf += stamp;
        for (int i = 0; i < 9; ++i) {
          buf.push_back(',');
          csv_cell(buf, st, i);
        }
        core::csv_end(buf);
        flush(false);
      }
      if (!unordered) break;
      buf = CSV_HEADER;
      if (sink.restart) sink.restart();
    }
    flush(true);
    return true;
  } catch (const SQLite::Exception& e) {
    db.reset();
    _history_bad(e);
    flush(true);
    return false;
  }
}

std::string history_csv(int mins) {
  std::string out;
  history_csv_to(mins, {[&](std::string_view piece) { out.append(piece); }, [&] { out.clear(); }});
  return out;
}

bool save_history_csv(const fs::path& path, int mins) {
  if (path.empty()) return false;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  try {
    std::ofstream f;
    f.exceptions(std::ios::failbit | std::ios::badbit);
    f.open(tmp, std::ios::binary | std::ios::trunc);
    history_csv_to(mins,
                   {[&](std::string_view piece) { f.write(piece.data(), static_cast<std::streamsize>(piece.size())); },
                    [&] {
                      f.close();
                      f.open(tmp, std::ios::binary | std::ios::trunc);
                    }});
    f.close();
    fs::rename(tmp, path);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  return true;
}

}  // namespace tess::monitor
