/*
 * Counts changes to the show and remembers which file is open and whether it has unsaved changes.
 * Path and flag go to a small record on disk, from which _recall_file restores them at start. The
 * flag must be set before _remember_file runs, because the record is built from the live values.
 */
#include "show/current_file.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"

namespace tess::show {

std::atomic<long long> STATIC_REV{1};
std::atomic<bool> DIRTY{false};

namespace {

const char* const RECORD = "current_file.json";

Mutex CURRENT_FILE_MUTEX;
std::optional<std::string> CURRENT_FILE GUARDED_BY(CURRENT_FILE_MUTEX);

}  // namespace

void _changed(bool mark_dirty) {
  STATIC_REV.fetch_add(1);
  // Only the transition to unsaved is recorded; later changes leave the record as it is.
  if (mark_dirty && !DIRTY.exchange(true)) _remember_file();
}

std::optional<std::string> current_file() {
  MutexLock hold(CURRENT_FILE_MUTEX);
  return CURRENT_FILE;
}

// Changes memory alone; the record on disk follows at the next _remember_file.
void set_current_file(std::optional<std::string> path) {
  MutexLock hold(CURRENT_FILE_MUTEX);
  CURRENT_FILE = std::move(path);
}

void _remember_file() {
  try {
    // Held from reading the values to saving them, so concurrent calls cannot leave an older
    // record on disk.
    RecursiveLock hold(STORE_LOCK);
    auto path = current_file();
    Json rec = Json::object();
    rec["path"] = path ? Json(*path) : Json(nullptr);
    rec["dirty"] = DIRTY.load();
    settings::save(RECORD, rec);
  } catch (...) {
    dbg("current_file.json");
  }
}

void _recall_file() {
  auto rec = settings::load(RECORD);
  if (!rec) return;
  const bool dirty = settings::get_bool(*rec, "dirty", false);
  const std::string path = settings::get_string(*rec, "path", "");
  std::error_code ec;
  // The error code form returns false instead of throwing when the path cannot be examined.
  if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
    set_current_file(path);
    DIRTY.store(dirty);
  } else if (dirty) {
    // The file is gone, but the unsaved changes still count, so the flag survives without a path.
    DIRTY.store(true);
  }
}

void reset_change_state_for_tests() {
  STATIC_REV.store(1);
  DIRTY.store(false);
  set_current_file(std::nullopt);
}

}  // namespace tess::show
