// The settings-file convention: JSON in the data folder, defaults on any failure,
// saved whole through "<name>.tmp" written under STORE_LOCK and an atomic rename made once the
// lock is let go, then flushed to the disk on a thread of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tess::settings {

// A secret file (pairing token, paired apps, gear passwords) is readable by the owner only:
// written 0600, and a file with wider modes is tightened when it is rewritten.
enum class FileMode { normal, secret };

// The file's JSON object, or nullopt when it is missing (not logged) or bad (logged).
std::optional<Json> load(const std::string& name);
// Same for a full path.
std::optional<Json> load_path(const std::filesystem::path& path);

// Writes value to <data>/<name>.tmp under STORE_LOCK; throws when that fails, leaving the
// previous file intact. The rename over <data>/<name> follows when the calling thread lets go
// of its outermost STORE_LOCK hold (at once when it held none), in that thread, outside the
// lock: once that hold is gone, a killed process leaves the new file. A failed rename is
// logged. The flush to the disk follows on the "settings-sync" thread, outside every lock.
void save(const std::string& name, const Json& value, FileMode mode = FileMode::normal);
void save_path(const std::filesystem::path& path, const Json& value, FileMode mode = FileMode::normal);

// Like save, but nobody waits for the rename: "settings-sync" makes it. For records a request
// path keeps for itself and no answer promises (a kill before the rename leaves the old file).
void save_unwaited(const std::string& name, const Json& value);

// Straight to the target (notify.json, startup.json, g3_cal.json, the first remote_token.json).
void write_direct(const std::string& name, const Json& value, FileMode mode = FileMode::normal);

// Atomic replace of any file with the given bytes (tmp + rename), for callers that keep
// non-JSON files by the same rule.
void write_file_atomic(const std::filesystem::path& path, const std::string& bytes, FileMode mode = FileMode::normal);

// A file's bytes as the next load sees them: a write whose rename is still to come, else the
// file; nullopt when neither exists. For readers of stores kept in other shapes than objects.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Makes every rename still to come now. For callers holding STORE_LOCK that then move,
// link, copy or remove live files themselves, or list a folder such writes go to.
void write_queued();

// Waits until every file written so far has been flushed to the disk; false when max_s
// passed first.
bool wait_synced(double max_s);

// Typed readers for "copy known keys": each returns the fallback when the key is missing
// or has the wrong type.
bool get_bool(const Json& obj, const char* key, bool fallback);
double get_number(const Json& obj, const char* key, double fallback);
std::string get_string(const Json& obj, const char* key, const std::string& fallback);

}  // namespace tess::settings
