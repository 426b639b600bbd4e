#include "show/show_undo.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "platform/thread_name.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

fs::path undo_dir() {
  return core::data_path(UNDO_DIR);
}

// A hard link keeps the previous bytes: every writer of these files replaces them by
// renaming a new file over the name, so the linked inode is never written again.
void keep_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto st = fs::symlink_status(from, ec);
  if (ec) throw std::system_error(ec);
  if (fs::is_directory(st)) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) keep_copy(e.path(), to / e.path().filename());
    return;
  }
  if (!fs::is_regular_file(st)) return;
  if (::link(from.c_str(), to.c_str()) == 0) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Puts back what the manifest lists. Each step can be repeated: a restore cut short by
// another kill finishes at the next start.
void restore(const Json& manifest) {
  const fs::path undo = undo_dir();
  const Json items = manifest.contains("items") ? manifest["items"] : Json::array();
  for (const Json& item : items) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    const std::string name = item["name"].get<std::string>();
    // Only names this journal writes: plain names inside the data folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    const bool existed = settings::get_bool(item, "existed", false);
    const fs::path kept = undo / name, live = core::data_path(name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(kept, ec))) {
      if (fs::is_directory(fs::symlink_status(kept, ec))) fs::remove_all(live);
      fs::rename(kept, live);
    } else if (!existed) {
      fs::remove_all(live);
    }
  }
}

const char* const DONE_PREFIX = "show-undo.done-";
std::atomic<unsigned> DONE_SEQ{0};

// A committed journal can hold a whole replaced scene set: it is renamed out of the way at
// once and deleted on a thread of its own, so the request does not wait for the disk.
void discard_journal() {
  const fs::path aside =
      core::data_path(std::string(DONE_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(DONE_SEQ++));
  std::error_code ec;
  fs::rename(undo_dir(), aside, ec);
  if (ec) {
    fs::remove_all(undo_dir(), ec);
    return;
  }
  std::thread([aside] {
    platform::name_thread("show-discard");
    std::error_code failed;
    fs::remove_all(aside, failed);
  }).detach();
}

void remove_leftovers() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(core::data_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(STAGE_PREFIX, 0) == 0 || name.rfind(DONE_PREFIX, 0) == 0) fs::remove_all(e.path(), ec);
  }
}

}  // namespace

ShowUndo::ShowUndo(const std::vector<std::string>& kept, const std::vector<std::string>& moved) {
  RecursiveLock hold(STORE_LOCK);
  // The kept links must hold every write answered so far, not the file before it.
  settings::write_queued();
  const fs::path undo = undo_dir();
  // A journal without a manifest never changed anything.
  fs::remove_all(undo);
  fs::create_directories(undo);
  Json items = Json::array();
  std::error_code ec;
  for (const auto* list : {&kept, &moved}) {
    for (const std::string& name : *list) {
      const bool existed = fs::exists(fs::symlink_status(core::data_path(name), ec));
      if (existed && list == &kept) keep_copy(core::data_path(name), undo / name);
      items.push_back(Json{{"name", name}, {"existed", existed}});
    }
  }
  settings::save_path(undo / UNDO_MANIFEST, Json{{"items", items}});
  settings::write_queued();
  for (const std::string& name : moved)
    if (fs::exists(fs::symlink_status(core::data_path(name), ec))) fs::rename(core::data_path(name), undo / name);
}

ShowUndo::~ShowUndo() {
  if (done_) return;
  try {
    rollback();
  } catch (...) {
    dbg("show undo");
  }
}

void ShowUndo::commit() {
  RecursiveLock hold(STORE_LOCK);
  // The new files are in place before the point of no return.
  settings::write_queued();
  fs::remove(undo_dir() / UNDO_MANIFEST);
  done_ = true;
  discard_journal();
}

void ShowUndo::rollback() {
  RecursiveLock hold(STORE_LOCK);
  // A rename still to come would land over what is put back.
  settings::write_queued();
  done_ = true;
  if (auto manifest = settings::load_path(undo_dir() / UNDO_MANIFEST)) restore(*manifest);
  fs::remove(undo_dir() / UNDO_MANIFEST);
  std::error_code ec;
  fs::remove_all(undo_dir(), ec);
}

void recover_show_change() {
  try {
    RecursiveLock hold(STORE_LOCK);
    const fs::path manifest_path = undo_dir() / UNDO_MANIFEST;
    std::error_code ec;
    if (fs::exists(manifest_path, ec)) {
      if (auto manifest = settings::load_path(manifest_path)) restore(*manifest);
      fs::remove(manifest_path);
    }
    fs::remove_all(undo_dir(), ec);
    remove_leftovers();
  } catch (...) {
    dbg("show undo recovery");
  }
}

}  // namespace tess::show
