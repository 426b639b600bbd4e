// The 24-hour history database "history.db": schema, readers, CSV, damage handling.
// One writer (the history logger); readers open their own short-lived connections.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace SQLite {
class Database;
}

namespace tess::monitor {

inline constexpr double LOG_EVERY = 2.0;
inline constexpr int RETAIN_HOURS = 24;
inline constexpr int PRUNE_EVERY = 30;
inline constexpr int TIMELINE_POINTS = 80;
inline constexpr const char* HISTORY_DB = "history.db";
// Windows of at least this many minutes are drawn from the per-minute rollup.
inline constexpr int ROLLUP_FROM_MINS = TIMELINE_POINTS;
// Rows of a file from before the rollup that one logger pass rolls up.
inline constexpr int64_t BACKFILL_ROWS = 131072;
// Readers that share one long timeline query.
inline constexpr size_t HISTORY_READERS = 8;

std::filesystem::path history_path();

// An open connection on which the table and index exist. Throws SQLite::Exception.
std::unique_ptr<SQLite::Database> db_conn();

// A database error whose text says the file is damaged ("malformed", "not a database").
bool _db_bad(const std::exception& e);
// Moves history.db and its companions aside as "history.corrupt-<stamp>[suffix].db".
// True when every existing file was moved.
bool _do_history_reset(const std::string& reason);
// Readers call this on a database error: reset now, or leave the reset to the logger.
void _history_bad(const std::exception& e);
// Takes (and clears) a pending reset request.
std::optional<std::string> take_reset_request();
// Boot step: PRAGMA quick_check, reset when it is not "ok".
void history_startup_check();

// Parses a "mins" query value as a whole number clamped to 1..1440; fallback when it does not parse.
int parse_mins(std::string_view text, int fallback);

// Channel key → points oldest first ({t, rf, af, batt, flags, name, on}), thinned to ~80 by
// buckets: each point is its bucket's lowest RF, highest audio, every flag, latest battery and
// name, and on 0 when the channel was offline at any time in it. Long windows read the rollup.
Json history_since(int mins);
// Every row of the window in consecutive buckets, read the plain way; the reference for checks.
Json history_since_naive(int mins);

// The per-minute rollup "minutes" (one row per channel and minute) covers the samples whose
// rowid lies in "minutes_state"'s [lo, hi). db_conn() creates both when missing; on a file
// from before the rollup, lo = hi = the next rowid, and the logger rolls the older rows back.
// True when no stored sample lies below lo (the rollup can answer for every window).
bool rollup_complete(SQLite::Database& db);
// The logger's step inside each pass's transaction: rolls up the rows written since the last
// step, then up to BACKFILL_ROWS older ones. Returns the rows rolled.
int64_t rollup_step(SQLite::Database& db);
// Bit of a flag in the rollup's flag mask (flags_for's order); 0 for a flag it does not know.
uint32_t flag_bit(std::string_view flag);

// Where the CSV goes piece by piece. restart() drops what was written so far: the fast plan
// (table order) starts over in time order when it meets a row older than the one before.
struct CsvSink {
  std::function<void(std::string_view)> write;
  std::function<void()> restart;
};
// The timeline CSV; false when a database error cut it short (what was written stands).
bool history_csv_to(int mins, const CsvSink& sink);
std::string history_csv(int mins = 1440);
// Writes the CSV through "<path>.tmp" and a rename; false for an empty path. Throws on write failures.
bool save_history_csv(const std::filesystem::path& path, int mins = 1440);

// Clock of the readers and the logger (tests move it). Wall-clock seconds.
double history_now();
void set_history_clock_for_tests(double (*now)());
// Reads expected to cover at least this many rows are shared among HISTORY_READERS
// connections; tests lower it to run the shared plan on small tables (0 restores it).
size_t reader_split_rows();
void set_reader_split_for_tests(size_t rows);
// Forgets the reset request, the test clock and the split.
void reset_history_for_tests();

// The channel keys present in the table, in text order, by index seeks (no full scan).
std::vector<std::string> stored_keys(SQLite::Database& db);

}  // namespace tess::monitor
