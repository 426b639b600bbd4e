/*
 * Turns each device status map into one database row per channel, and feeds the same channels to
 * the alert notifier and the line check. run() opens the database and then repeats pass(), which
 * settles pending resets, reads the status, reopens the file if needed, and calls snapshot() and
 * at intervals prune(). Errors end up in pass(), which moves a damaged file aside and leaves other
 * faults to the next turn. The logger's members have no lock and belong to the thread that runs
 * it; only the last-online map is shared with other threads, under its mutex.
 */
#include "monitor/history_logger.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "backends/live_set.h"
#include "core/csv_text.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/thread_annotations.h"
#include "monitor/alert_flags.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_store.h"
#include "monitor/line_check.h"
#include "platform/thread_name.h"

namespace tess::monitor {
namespace {

// Beyond SQLite's bound-parameter limit one insert becomes several, still in one commit.
constexpr int MAX_ROWS_PER_INSERT = 3000;

// Rows are collected before any database work. The two meters stay Json so that integer, fraction
// and no reading remain distinct until they are bound.
struct Row {
  std::string key, name, qual, batt, flags;
  Json rf, af;
  int online;
};

// Arrays, objects and null fall through to their JSON text, so a null becomes the word null.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return core::shortest_number(v.get<double>());
  return v.dump();
}

// The fallback covers only a missing key; a key present with a null value goes through text_form.
std::string text_or(const Json& ch, const char* key, const std::string& fallback) {
  auto it = ch.find(key);
  return it == ch.end() ? fallback : text_form(*it);
}

Json meter(const Json& ch, const char* key) {
  auto it = ch.find(key);
  return it != ch.end() && it->is_number() ? *it : Json(nullptr);
}

// The last branch binds NULL explicitly, because a reused statement keeps its earlier bindings
// across reset() and would store an old reading.
void bind_meter(SQLite::Statement& st, int i, const Json& v) {
  if (v.is_number_integer())
    st.bind(i, static_cast<int64_t>(v.get<long long>()));
  else if (v.is_number())
    st.bind(i, v.get<double>());
  else
    st.bind(i);
}

Mutex ONLINE_MUTEX;
std::unordered_map<std::string, double> LAST_ONLINE GUARDED_BY(ONLINE_MUTEX);

// insert_sql(2) ends in two groups of nine placeholders. Their order must match the bind order in
// snapshot(), and rows must be at least 1 for valid SQL.
std::string insert_sql(int rows) {
  std::string sql = "INSERT INTO samples (ts, key, name, rf, qual, af, batt, online, flags) VALUES ";
  for (int i = 0; i < rows; ++i) sql += i ? ",(?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?)";
  return sql;
}

}  // namespace

HistoryLogger::HistoryLogger() = default;
// Defined here, where Database and Statement are complete types, as the unique_ptr members
// require. insert_ is declared after conn_, so the statement is destroyed before its connection.
HistoryLogger::~HistoryLogger() = default;

// Entries of an unexpected shape are skipped one by one, so one malformed device does not cost the
// others their rows.
int HistoryLogger::snapshot(SQLite::Database* conn, const Json& status, double now) {
  std::vector<Row> rows;
  if (status.is_object()) {
    for (const auto& [ip, dev] : status.items()) {
      if (!dev.is_object()) continue;
      auto chans = dev.find("channels");
      if (chans == dev.end() || !chans->is_object()) continue;
      for (const auto& [chn, ch] : chans->items()) {
        if (!ch.is_object()) continue;
        const std::string key = ip + ":" + chn;
        const auto flags = flags_for(ch);
        // Both observers run before the database is touched, so a failing insert cannot hold back
        // an alert.
        _maybe_notify(key, ch, flags, now);
        _linecheck_observe(key, ch, now);
        std::string joined;
        for (const auto& f : flags) joined += (joined.empty() ? "" : ",") + f;
        rows.push_back(Row{key, text_or(ch, "name", key), text_or(ch, "q_level", "N/A"), text_or(ch, "battery", "N/A"),
                           std::move(joined), meter(ch, "rf_level"), meter(ch, "audio_level"),
                           truthy(ch, "online") ? 1 : 0});
      }
    }
  }
  {
    // Updated ahead of the connection check, so outage lengths stay known while there is no
    // database.
    MutexLock hold(ONLINE_MUTEX);
    for (const Row& r : rows)
      if (r.online) LAST_ONLINE[r.key] = now;
  }
  if (rows.empty() || !conn) return 0;
  SQLite::Transaction tx(*conn);
  // 7000 rows go in as 3000, 3000 and 1000; a full batch binds 27000 parameters.
  for (size_t start = 0; start < rows.size(); start += MAX_ROWS_PER_INSERT) {
    const int n = static_cast<int>(std::min<size_t>(MAX_ROWS_PER_INSERT, rows.size() - start));
    if (!insert_ || insert_conn_ != conn || insert_rows_ != n) {
      // Dropped first, so if preparing the new statement throws, insert_ stays null and the next
      // call prepares again.
      insert_.reset();
      insert_ = std::make_unique<SQLite::Statement>(*conn, insert_sql(n));
      insert_conn_ = conn;
      insert_rows_ = n;
    }
    SQLite::Statement& st = *insert_;
    st.reset();
    int p = 1;
    for (int i = 0; i < n; ++i) {
      const Row& r = rows[start + static_cast<size_t>(i)];
      st.bind(p++, now);
      st.bind(p++, r.key);
      st.bind(p++, r.name);
      bind_meter(st, p++, r.rf);
      st.bind(p++, r.qual);
      bind_meter(st, p++, r.af);
      st.bind(p++, r.batt);
      st.bind(p++, r.online);
      st.bind(p++, r.flags);
    }
    st.exec();
  }
  // The rollup rides in the same commit; its failure must not cost the samples.
  conn->exec("SAVEPOINT roll");
  try {
    rollup_step(*conn);
    conn->exec("RELEASE roll");
  } catch (const SQLite::Exception& e) {
    // ROLLBACK TO undoes the rollup's changes but leaves the savepoint open, hence the RELEASE
    // after it.
    conn->exec("ROLLBACK TO roll");
    conn->exec("RELEASE roll");
    // For a damaged file the exception leaves before the commit, and the transaction's destructor
    // rolls the samples back as well.
    if (_db_bad(e)) throw;
    dbg("history rollup step");
  }
  tx.commit();
  return static_cast<int>(rows.size());
}

void HistoryLogger::open() {
  conn_ = db_conn();
  if (!seeded_) {
    // Set before the attempt, so seeding is tried once per logger even if it fails.
    seeded_ = true;
    try {
      seed_logged_online(*conn_);
    } catch (const SQLite::Exception& e) {
      if (_db_bad(e)) throw;
      dbg("history last online");
    }
  }
  struct stat sb {};
  if (stat(history_path().c_str(), &sb) == 0) dev_ = sb.st_dev, ino_ = sb.st_ino;
}

void HistoryLogger::close() {
  // The statement belongs to the connection and has to be finalized before it closes.
  insert_.reset();
  insert_conn_ = nullptr;
  try {
    conn_.reset();
  } catch (...) {
  }
}

// A renamed file keeps its inode, and the open connection would go on writing to it under its new
// name. Comparing device and inode at the path reveals that; a missing file counts as replaced.
bool HistoryLogger::file_replaced() const {
  struct stat sb {};
  if (stat(history_path().c_str(), &sb) != 0) return true;
  return sb.st_dev != dev_ || sb.st_ino != ino_;
}

void HistoryLogger::prune(double now) {
  if (!conn_) return;
  // Per key through the index: a plain "ts <" delete would read the whole table each time.
  const double cutoff = now - RETAIN_HOURS * 3600.0;
  const auto keys = stored_keys(*conn_);
  SQLite::Transaction tx(*conn_);
  SQLite::Statement del(*conn_, "DELETE FROM samples WHERE key = ? AND ts < ?");
  for (const auto& k : keys) {
    del.reset();
    del.bind(1, k);
    del.bind(2, cutoff);
    del.exec();
  }
  try {
    SQLite::Statement minutes(*conn_, "DELETE FROM minutes WHERE m < ?");
    // Rounded down so that a minute still partly inside the window stays: a cutoff of 125 s gives
    // 2, which deletes minutes 0 and 1 and keeps 120 to 179 s.
    minutes.bind(1, static_cast<int64_t>(std::floor(cutoff / 60.0)));
    minutes.exec();
  } catch (const SQLite::Exception& e) {
    if (_db_bad(e)) throw;  // a file without the rollup has nothing to prune there
  }
  tx.commit();
}

void HistoryLogger::report(const std::string& what) {
  // A lasting fault (read-only folder, full disk) would print the same line every 2 s.
  if (what == last_report_) return;
  last_report_ = what;
  std::cout << "[HistoryLogger] " << log_safe(what) << std::endl;
}

bool HistoryLogger::pass() {
  try {
    // A reader found damage but could not move every file. The connection is closed before the
    // move is tried again.
    if (auto reason = take_reset_request()) {
      close();
      _do_history_reset(*reason);
      open();
    } else if (conn_ && file_replaced()) {
      // A reader already moved a damaged file aside; follow it to the new one.
      close();
    }
    const Json status = backends::current_client().get_status();
    const double now = history_now();
    if (!conn_) {
      try {
        open();
      } catch (...) {
        snapshot(nullptr, status, now);  // alerts and line check go on without the database
        throw;
      }
    }
    snapshot(conn_.get(), status, now);
    // Only successful turns are counted, so if prune() throws, the count stands still and the next
    // turn prunes again.
    if ((passes + 1) % PRUNE_EVERY == 0) prune(now);
    ++passes;
    // After a good turn the same fault counts as new and is printed again.
    last_report_.clear();
    return true;
  } catch (const std::exception& e) {
    report(e.what());
    if (_db_bad(e)) {
      // Has to be worked out before close() clears conn_. If a reader already moved the damaged
      // file, a second reset would set aside its fresh replacement.
      const bool moved_already = conn_ && file_replaced();
      close();
      if (!moved_already) _do_history_reset(e.what());
      try {
        open();
      } catch (...) {
        dbg("history reopen");
      }
    } else if (dynamic_cast<const SQLite::Exception*>(&e) && conn_ && file_replaced()) {
      // The file went away under the connection without being damaged; the next turn opens
      // whatever is at the path.
      close();
    }
    return false;
  } catch (...) {
    report("unknown failure");
    return false;
  }
}

void HistoryLogger::run() {
  try {
    open();
  } catch (const std::exception& e) {
    // Not fatal: conn_ is still null if connecting failed, and pass() then tries again.
    report(e.what());
  }
  while (running.load()) {
    pass();
    std::this_thread::sleep_for(std::chrono::duration<double>(LOG_EVERY));
  }
}

// The result lines up with keys by index, and one lock covers the whole list, so the answers
// belong to one moment.
std::vector<std::optional<double>> logged_online(const std::vector<std::string>& keys) {
  std::vector<std::optional<double>> out(keys.size());
  MutexLock hold(ONLINE_MUTEX);
  for (size_t i = 0; i < keys.size(); ++i)
    if (auto it = LAST_ONLINE.find(keys[i]); it != LAST_ONLINE.end()) out[i] = it->second;
  return out;
}

void seed_logged_online(SQLite::Database& db) {
  // Newest first through the (key, ts) index: a channel online at the end costs one row.
  SQLite::Statement q(db, "SELECT ts FROM samples WHERE key = ? AND online = 1 ORDER BY ts DESC LIMIT 1");
  // Gathered without the lock, so callers of logged_online() do not wait on the disk.
  std::vector<std::pair<std::string, double>> found;
  for (const auto& k : stored_keys(db)) {
    q.reset();
    q.bind(1, k);
    if (q.executeStep()) found.emplace_back(k, q.getColumn(0).getDouble());
  }
  MutexLock hold(ONLINE_MUTEX);
  // try_emplace leaves an existing entry alone: a time recorded by a pass is newer than the stored
  // one.
  for (auto& [k, ts] : found) LAST_ONLINE.try_emplace(std::move(k), ts);
}

void reset_logged_online_for_tests() {
  MutexLock hold(ONLINE_MUTEX);
  LAST_ONLINE.clear();
}

void start_history_logger() {
  static std::atomic<bool> started{false};
  // exchange lets exactly one caller through, even when several arrive at once.
  if (started.exchange(true)) return;
  std::thread([] {
    platform::name_thread("history");
    // On this thread, not on the start-up path: creating or checking the database flushes
    // the disk, which a slow or shared disk holds for seconds.
    try {
      // Runs before the logger opens its connection, so a damaged file is moved aside while the
      // logger does not hold it.
      history_startup_check();
    } catch (...) {
      dbg("history quick_check");
    }
    // Never destroyed: the thread is a daemon and may still run while the process exits.
    auto* logger = new HistoryLogger;
    logger->run();
  }).detach();
}

}  // namespace tess::monitor
