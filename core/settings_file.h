// The settings-file convention: JSON in the data folder, defaults on any failure,
// saved whole through "<name>.tmp" and an atomic rename under STORE_LOCK, flushed to the disk
// after the lock is let go.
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

// Writes value to <data>/<name>.tmp, then renames it over <data>/<name>; under STORE_LOCK.
// Throws on failure, leaving the previous file intact. Once it returns, a killed process
// leaves the new file; the flush to the disk follows on the "settings-sync" thread, outside
// every lock.
void save(const std::string& name, const Json& value, FileMode mode = FileMode::normal);
void save_path(const std::filesystem::path& path, const Json& value, FileMode mode = FileMode::normal);

// Straight to the target (notify.json, startup.json, g3_cal.json, the first remote_token.json).
void write_direct(const std::string& name, const Json& value, FileMode mode = FileMode::normal);

// Atomic replace of any file with the given bytes (tmp + rename), for callers that keep
// non-JSON files by the same rule.
void write_file_atomic(const std::filesystem::path& path, const std::string& bytes, FileMode mode = FileMode::normal);

// Waits until every file written so far has been flushed to the disk; false when max_s
// passed first.
bool wait_synced(double max_s);

// Typed readers for "copy known keys": each returns the fallback when the key is missing
// or has the wrong type.
bool get_bool(const Json& obj, const char* key, bool fallback);
double get_number(const Json& obj, const char* key, double fallback);
std::string get_string(const Json& obj, const char* key, const std::string& fallback);

}  // namespace tess::settings
