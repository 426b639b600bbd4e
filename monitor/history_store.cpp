#include "monitor/history_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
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

Json column_json(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return Json(static_cast<int64_t>(c.getInt64()));
    case SQLITE_FLOAT:
      return Json(c.getDouble());
    case SQLITE_TEXT:
      return Json(std::string(c.getText(), static_cast<size_t>(c.getBytes())));
    default:
      return Json(nullptr);
  }
}

Json point_of(SQLite::Statement& st, int ts, int name, int rf, int af, int batt, int flags) {
  Json p = Json::object();
  p["t"] = st.getColumn(ts).getDouble();
  p["rf"] = column_json(st.getColumn(rf));
  p["af"] = column_json(st.getColumn(af));
  p["batt"] = column_json(st.getColumn(batt));
  p["flags"] = column_json(st.getColumn(flags));
  p["name"] = column_json(st.getColumn(name));
  return p;
}

// Keeps points 0, step, 2*step, ... when there are more than the target.
std::vector<size_t> picks(size_t n) {
  std::vector<size_t> out;
  const size_t step = n > static_cast<size_t>(TIMELINE_POINTS) ? n / TIMELINE_POINTS : 1;
  for (size_t i = 0; i < n; i += step) out.push_back(i);
  return out;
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

struct Series {
  std::string key;
  double first_ts = 0;
  int64_t first_rowid = 0;
  Json points;
};

// Each key's (rowid) list from the covering index, then only the kept rows, fetched in rowid
// order so consecutive look-ups land on neighbouring table pages. The raw statement API keeps
// the per-entry cost of the index walk down to a step and a read.
void read_series(SQLite::Database& db, const std::vector<std::string>& keys, size_t from, size_t stride, double cutoff,
                 std::vector<Series>& out) {
  // One read transaction for all the statements: one shared lock and one snapshot, instead of
  // a lock round trip per look-up.
  db.exec("BEGIN");
  struct EndRead {
    SQLite::Database& db;
    ~EndRead() {
      try {
        db.exec("COMMIT");
      } catch (...) {
      }
    }
  } end_read{db};
  RawStmt idx(db, "SELECT rowid, ts FROM samples WHERE key = ? AND ts >= ? ORDER BY ts");
  SQLite::Statement row(db, "SELECT ts, name, rf, af, batt, flags FROM samples WHERE rowid = ?");
  struct Want {
    int64_t rowid;
    size_t series, slot;
  };
  std::vector<Want> wants;
  std::vector<int64_t> rowids;
  for (size_t i = from; i < keys.size(); i += stride) {
    rowids.clear();
    idx.reset();
    idx.bind(1, std::string_view(keys[i]));
    idx.bind(2, cutoff);
    Series s{keys[i], 0, 0, Json::array()};
    while (idx.step()) {
      if (rowids.empty()) s.first_ts = idx.real(1);
      rowids.push_back(idx.integer(0));
    }
    if (rowids.empty()) continue;
    s.first_rowid = rowids[0];
    const auto kept = picks(rowids.size());
    for (size_t slot = 0; slot < kept.size(); ++slot) wants.push_back({rowids[kept[slot]], out.size(), slot});
    s.points = Json::array();
    for (size_t slot = 0; slot < kept.size(); ++slot) s.points.push_back(nullptr);
    out.push_back(std::move(s));
  }
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) { return a.rowid < b.rowid; });
  for (const Want& w : wants) {
    row.reset();
    row.bind(1, static_cast<int64_t>(w.rowid));
    if (row.executeStep()) out[w.series].points[w.slot] = point_of(row, 0, 1, 2, 3, 4, 5);
  }
  // A row deleted between the two reads (pruning) leaves a hole; drop it.
  for (auto& s : out) {
    Json kept = Json::array();
    for (auto& p : s.points)
      if (!p.is_null()) kept.push_back(std::move(p));
    s.points = std::move(kept);
  }
}

}  // namespace

Json history_since(int mins) {
  mins = std::clamp(mins, 1, RETAIN_HOURS * 60);
  const double cutoff = history_now() - mins * 60.0;
  Json out = Json::object();
  std::unique_ptr<SQLite::Database> db;
  try {
    db = db_conn();
    const auto keys = stored_keys(*db);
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
      read_series(*db, keys, 0, workers, cutoff, parts[0]);
    } catch (...) {
      failures[0] = std::current_exception();
    }
    for (auto& t : threads) t.join();
    for (auto& f : failures)
      if (f) std::rethrow_exception(f);
    std::vector<Series> series;
    for (auto& p : parts)
      for (auto& s : p) series.push_back(std::move(s));
    // Keys in the order of their first sample, as a reading in time order meets them.
    std::sort(series.begin(), series.end(), [](const Series& a, const Series& b) {
      return a.first_ts != b.first_ts ? a.first_ts < b.first_ts : a.first_rowid < b.first_rowid;
    });
    for (auto& s : series) out[s.key] = std::move(s.points);
    return out;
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
    SQLite::Statement st(*db,
                         "SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples WHERE ts >= ? "
                         "ORDER BY ts, rowid");
    st.bind(1, cutoff);
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<Json>> groups;
    while (st.executeStep()) {
      std::string key = st.getColumn(1).getString();
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(point_of(st, 0, 2, 3, 5, 6, 8));
    }
    Json out = Json::object();
    for (const auto& key : order) {
      auto& pts = groups[key];
      Json kept = Json::array();
      for (size_t i : picks(pts.size())) kept.push_back(std::move(pts[i]));
      out[key] = std::move(kept);
    }
    return out;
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
