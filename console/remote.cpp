/*
 * Holds the remote-control settings, acts on scene changes at the console and remembers what came
 * of them. _desk_scene_is_new decides whether a reported number is a change; _apply_console_scene
 * then recalls the scene of that number or, when storing is on, creates it, and records the
 * outcome for console_last. Settings and console history each have their own mutex and are handed
 * out as copies. set_remote changes memory only, so a change lasts beyond a restart only after
 * save_remote.
 */
#include "console/remote.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "show/scenes.h"

namespace tess::console {
namespace {

const char* const REMOTE_FILE = "remote.json";

// save_remote takes this while holding STORE_LOCK. Code that holds it must not wait for
// STORE_LOCK, or the two can deadlock.
Mutex REMOTE_MUTEX;
Json REMOTE GUARDED_BY(REMOTE_MUTEX) = remote_defaults();

Mutex LAST_MUTEX;
Json CONSOLE_LAST GUARDED_BY(LAST_MUTEX);
std::deque<Json> OSC_SEEN GUARDED_BY(LAST_MUTEX);

// Every key is there from the start, as null, or false for "unresolved", so a reader needs no
// check for missing ones.
Json empty_last() {
  return Json{{"idx", nullptr}, {"n", nullptr},     {"result", nullptr}, {"stored", nullptr},
              {"ts", nullptr},  {"heard", nullptr}, {"target", nullptr}, {"unresolved", false}};
}

std::optional<long long> active_number() {
  const Json cur = show::current_scene();
  if (cur.contains("n") && cur["n"].is_number_integer()) return cur["n"].get<long long>();
  return std::nullopt;
}

}  // namespace

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Also the base for load_remote: a key missing from the file keeps the value given here.
Json remote_defaults() {
  return Json{{"allow", false},
              {"osc", false},
              {"osc_addr", ""},
              {"osc_mode", "poll"},
              {"osc_listen_port", 10023},
              {"osc_scene_addr", ""},
              {"osc_store", false},
              {"osc_name", ""},
              {"osc_offset", 1},
              {"osc_family", ""},
              {"osc_subscribe", "/xremote"},
              {"write_names", false}};
}

void load_remote() {
  Json rec = remote_defaults();
  try {
    if (auto file = settings::load(REMOTE_FILE); file && file->is_object()) {
      for (auto it = file->begin(); it != file->end(); ++it)
        if (it.key() != "source") rec[it.key()] = it.value();
    }
  } catch (...) {
    dbg("load_remote");
  }
  // Reached after a failed read too, so the settings then fall back to the defaults. The file is
  // read before the lock is taken, which keeps readers from waiting on the disk.
  MutexLock hold(REMOTE_MUTEX);
  REMOTE = std::move(rec);
}

void save_remote() {
  try {
    // Held from the read to the write, so another writer under the same lock cannot change
    // write_names in between. The value in the file wins over the one in memory.
    RecursiveLock store(STORE_LOCK);
    Json rec = remote();
    // The write-names preference is kept in this file by the annotation routes.
    if (auto file = settings::load(REMOTE_FILE); file && file->is_object() && file->contains("write_names"))
      rec["write_names"] = (*file)["write_names"];
    settings::save(REMOTE_FILE, rec);
  } catch (...) {
    dbg("save_remote");
  }
}

Json remote() {
  MutexLock hold(REMOTE_MUTEX);
  return REMOTE;
}

void set_remote(const Json& members) {
  MutexLock hold(REMOTE_MUTEX);
  // Merges key by key; settings not named in members stay as they are.
  for (auto it = members.begin(); it != members.end(); ++it) REMOTE[it.key()] = it.value();
}

bool remote_allow() {
  return settings::get_bool(remote(), "allow", false);
}

// A family that is set wins; otherwise the mode decides.
std::string effective_family(const Json& rec) {
  const std::string fam = settings::get_string(rec, "osc_family", "");
  if (!fam.empty()) return fam;
  return settings::get_string(rec, "osc_mode", "poll") == "listen" ? "digico" : "x32";
}

// Without allow the answer is "manual", whatever else is on. "console" needs both following and
// storing; following alone still gives "streamdeck".
std::string scene_owner() {
  const Json r = remote();
  if (!settings::get_bool(r, "allow", false)) return "manual";
  if (settings::get_bool(r, "osc", false) && settings::get_bool(r, "osc_store", false)) return "console";
  return "streamdeck";
}

Json scenes_list() {
  const Json index = show::list_snapshots();
  const Json cur = show::current_scene();
  const std::string active = cur.contains("name") && cur["name"].is_string() ? cur["name"].get<std::string>() : "";
  Json out = Json::array();
  for (auto it = index.begin(); it != index.end(); ++it) {
    const auto n = show::_scene_number(it.value().value("n", Json()));
    out.push_back(Json{{"n", n ? Json(*n) : Json(nullptr)}, {"name", it.key()}, {"active", it.key() == active}});
  }
  // Scenes without a number count as 9999 and so come after those with lower numbers. The stable
  // sort keeps equal ones in index order.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return (a["n"].is_null() ? 9999 : a["n"].get<long long>()) < (b["n"].is_null() ? 9999 : b["n"].get<long long>());
  });
  return out;
}

// Returns an HTTP status, with the scene name on success only. A given name takes precedence over
// the number. The name is looked up before loading, so 500 means that a listed scene failed to
// load.
std::pair<int, std::optional<std::string>> remote_recall(std::optional<long long> num,
                                                         std::optional<std::string> name) {
  if (!remote_allow()) return {403, std::nullopt};
  if (!name && num) name = show::_scene_name_by_number(*num);
  if (!name || !show::list_snapshots().contains(*name)) return {404, std::nullopt};
  if (show::load_snapshot(*name)) return {200, name};
  return {500, std::nullopt};
}

bool console_store(long long n, const std::optional<std::string>& name) {
  std::string clean = show::_scene_name(name ? *name : "Scene " + std::to_string(n));
  // Cleaning can leave nothing of a title, and the scene then gets its placeholder, such as "Scene
  // 7".
  if (clean.empty()) clean = "Scene " + std::to_string(n);
  RecursiveLock store(STORE_LOCK);
  if (!show::save_snapshot(clean)) return false;
  try {
    Json index = show::list_snapshots();
    // The save may have left the scene without a number or with a different one. The console's
    // number then goes into both the scene's meta.json and the index, so that the two agree.
    if (index.contains(clean) && show::_scene_number(index[clean].value("n", Json())) != n) {
      index[clean]["n"] = n;
      const std::string slug = index[clean].value("slug", show::_snap_slug(clean));
      const auto meta_path = show::scene_root() / slug / "meta.json";
      if (auto meta = settings::load_path(meta_path)) {
        (*meta)["n"] = n;
        settings::save_path(meta_path, *meta);
      }
      show::_write_snap_index(index);
    }
  } catch (...) {
    // Only logged: the scene itself is saved by now, so the call still succeeds.
    dbg("console_store number");
  }
  show::_set_current(clean, n);
  return true;
}

// An event, or the first report, is compared with the active scene; a repeated poll is compared
// with the last report. If the last was 5 and scene 3 has since been recalled by hand, another
// poll of 5 is not new and leaves scene 3 alone, while an event for 5 is new.
bool _desk_scene_is_new(long long num, std::optional<long long> last, bool event) {
  if (event || !last) return active_number() != num;
  return num != *last;
}

// Returns true only when a scene was recalled or created. An existing scene of that number is
// recalled even with storing on, so it is not overwritten.
bool _apply_console_scene(long long num, bool store_on, const std::optional<std::string>& name) {
  if (!remote_allow()) return false;
  if (show::_scene_name_by_number(num)) {
    const auto [code, recalled] = remote_recall(num);
    console_last_update(Json{{"n", num}, {"result", code == 200 ? Json("recalled") : Json(code)}, {"ts", wall_now()}});
    return code == 200;
  }
  if (store_on) {
    const bool ok = console_store(num, name);
    console_last_update(Json{{"n", num},
                             {"stored", ok ? Json(num) : Json(nullptr)},
                             {"result", ok ? "created" : "create failed"},
                             {"ts", wall_now()}});
    return ok;
  }
  console_last_update(Json{{"n", num}, {"result", "no scene " + std::to_string(num)}, {"ts", wall_now()}});
  return false;
}

void take_console_title(long long n, const std::string& title) {
  const std::string placeholder = "Scene " + std::to_string(n);
  RecursiveLock store(STORE_LOCK);
  // Renames only a scene that still has its placeholder, so a name chosen by someone stays. The
  // lock makes the check and the rename one step.
  if (show::_scene_name_by_number(n) == placeholder) show::rename_snapshot(placeholder, title);
}

Json console_last() {
  MutexLock hold(LAST_MUTEX);
  return CONSOLE_LAST.is_null() ? empty_last() : CONSOLE_LAST;
}

void console_last_update(const Json& members) {
  MutexLock hold(LAST_MUTEX);
  if (CONSOLE_LAST.is_null()) CONSOLE_LAST = empty_last();
  // Members not given keep their earlier value: after a recall, "stored" still tells of the last
  // store.
  for (auto it = members.begin(); it != members.end(); ++it) CONSOLE_LAST[it.key()] = it.value();
}

void osc_seen_add(const std::string& addr, const Json& val) {
  MutexLock hold(LAST_MUTEX);
  OSC_SEEN.push_back(Json{{"addr", addr}, {"val", val}, {"ts", wall_now()}});
  while (OSC_SEEN.size() > OSC_SEEN_MAX) OSC_SEEN.pop_front();
}

Json osc_seen(size_t last_n) {
  MutexLock hold(LAST_MUTEX);
  Json out = Json::array();
  // With 200 entries and last_n 50 this starts at 150. The comparison comes first because the
  // unsigned subtraction would wrap when fewer are held.
  const size_t from = OSC_SEEN.size() > last_n ? OSC_SEEN.size() - last_n : 0;
  for (size_t i = from; i < OSC_SEEN.size(); ++i) out.push_back(OSC_SEEN[i]);
  return out;
}

void osc_seen_clear() {
  MutexLock hold(LAST_MUTEX);
  OSC_SEEN.clear();
}

void reset_remote_for_tests() {
  {
    MutexLock hold(REMOTE_MUTEX);
    REMOTE = remote_defaults();
  }
  MutexLock hold(LAST_MUTEX);
  CONSOLE_LAST = empty_last();
  OSC_SEEN.clear();
}

}  // namespace tess::console
