// Change tracking shared by every show-data store: the static revision, the unsaved flag
// and the record of the open show file ("current_file.json").
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace tess::show {

// Raised by one on every change of show data; clients compare it to skip the static keys.
extern std::atomic<long long> STATIC_REV;
// The show has changes not yet saved to its show file.
extern std::atomic<bool> DIRTY;

// Raises STATIC_REV; with mark_dirty, sets DIRTY and records it when it was not yet set.
void _changed(bool mark_dirty = true);

// CURRENT_FILE: the show file the live show was last opened from or saved to.
std::optional<std::string> current_file();
void set_current_file(std::optional<std::string> path);

// Writes {"path", "dirty"} to "current_file.json"; a failure is logged.
void _remember_file();
// Restores the record once at start, before boot.
void _recall_file();

// A fresh world for tests: revision 1, clean, no file.
void reset_change_state_for_tests();

}  // namespace tess::show
