// The history logger: every 2 s one status snapshot, one row per channel, the alert notifier
// and the line-check observer. It owns the one writing connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tess::monitor {

class HistoryLogger {
 public:
  HistoryLogger();
  ~HistoryLogger();

  // Rows written for this status map; conn may be null (no database: the notifier and the
  // line check still run, nothing is written). One multi-row insert and one commit.
  int snapshot(SQLite::Database* conn, const Json& status, double now);
  // One turn of the loop without the pause; returns false when it failed (printed).
  bool pass();
  // The loop, until running is cleared.
  void run();

  std::atomic<bool> running{true};
  long passes = 0;

 private:
  void open();
  void close();
  void prune(double now);
  bool file_replaced() const;
  void report(const std::string& what);

  std::unique_ptr<SQLite::Database> conn_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The prepared multi-row insert for the last row count (rigs rarely change size).
  std::unique_ptr<SQLite::Statement> insert_;
  SQLite::Database* insert_conn_ = nullptr;
  int insert_rows_ = 0;
  std::string last_report_;
  bool seeded_ = false;
};

// When a logger pass last saw each of these channels online (nullopt: not since start). The
// logger samples every 2 s whether or not a page polls, so an outage's length is known.
std::vector<std::optional<double>> logged_online(const std::vector<std::string>& keys);
void reset_logged_online_for_tests();
// After a restart: each stored channel's last sample online, where no pass has seen it yet, so
// a channel still down has its outage length from the history.
void seed_logged_online(SQLite::Database& db);

// Boot step 8: starts the "history" thread once per process.
void start_history_logger();

}  // namespace tess::monitor
