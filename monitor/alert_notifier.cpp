/*
 * Turns successive observations of a channel into desktop notifications. _maybe_notify compares
 * each observation with the previous one in ALERT_STATE, announces flags that are new and a change
 * from online to offline, and uses ALERT_LAST to hold back repeats. These two maps have no lock
 * and must stay with one calling thread, while the preference, label source and sink are guarded
 * by NOTIFY_MUTEX and can be set from other threads.
 */
#include "monitor/alert_notifier.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/thread_annotations.h"
#include "monitor/alert_flags.h"
#include "platform/os_notify.h"

namespace tess::monitor {

std::map<std::string, AlertSeen> ALERT_STATE;
std::map<std::pair<std::string, std::string>, double> ALERT_LAST;

namespace {

Mutex NOTIFY_MUTEX;
std::optional<bool> NOTIFY GUARDED_BY(NOTIFY_MUTEX);
std::function<std::string(const std::string&)> LABELS GUARDED_BY(NOTIFY_MUTEX);
std::function<void(const std::string&, const std::string&)> SINK GUARDED_BY(NOTIFY_MUTEX);

const std::pair<const char*, const char*> ALERT_TEXT[] = {
    {"rf", "low RF"},
    {"clip", "audio clipping"},
    {"batt", "low battery"},
    {"rfint", "RF interference"},
    {"offline", "went OFFLINE"},
};

std::string text_member(const Json& rec, const char* key) {
  if (!rec.is_object()) return {};
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const char* alert_text(const std::string& flag) {
  for (const auto& [f, text] : ALERT_TEXT)
    if (flag == f) return text;
  return nullptr;
}

bool load_notify() {
  MutexLock hold(NOTIFY_MUTEX);
  if (!NOTIFY) {
    // Set before the read, so a missing file or a failed load leaves notifications on, and later
    // calls don't try the file again.
    NOTIFY = true;
    try {
      if (auto j = settings::load("notify.json")) NOTIFY = settings::get_bool(*j, "on", true);
    } catch (...) {
      dbg("notify.json");
    }
  }
  return *NOTIFY;
}

void save_notify(bool on) {
  {
    MutexLock hold(NOTIFY_MUTEX);
    NOTIFY = on;
  }
  try {
    core::create_data_dir(core::data_dir());
    settings::write_direct("notify.json", Json{{"on", on}});
  } catch (...) {
    dbg("save notify.json");
  }
}

void set_label_source(std::function<std::string(const std::string&)> fn) {
  MutexLock hold(NOTIFY_MUTEX);
  LABELS = std::move(fn);
}

void set_alert_sink_for_tests(std::function<void(const std::string&, const std::string&)> fn) {
  MutexLock hold(NOTIFY_MUTEX);
  SINK = std::move(fn);
}

void reset_notifier_for_tests() {
  ALERT_STATE.clear();
  ALERT_LAST.clear();
  MutexLock hold(NOTIFY_MUTEX);
  NOTIFY.reset();
  SINK = nullptr;
  LABELS = nullptr;
}

void _maybe_notify(const std::string& key, const Json& ch, const std::vector<std::string>& flags, double now) {
  if (_is_charger_ch(ch)) return;
  AlertSeen cur;
  // Flags without a text, such as tv, are dropped here, so the alert_text call that builds the
  // body below can't return nullptr.
  for (const auto& f : flags)
    if (alert_text(f)) cur.flags.insert(f);
  cur.online = truthy(ch, "online");
  auto it = ALERT_STATE.find(key);
  std::optional<AlertSeen> prev;
  if (it != ALERT_STATE.end()) prev = std::move(it->second);
  // Stored before the preference is checked: a problem that begins while notifications are off is
  // already known when they are turned on again.
  ALERT_STATE[key] = cur;
  if (!prev || !load_notify()) return;

  std::set<std::string> fresh;  // ascending text order
  for (const auto& f : cur.flags)
    if (!prev->flags.count(f)) fresh.insert(f);
  if (prev->online && !cur.online) fresh.insert("offline");
  if (fresh.empty()) return;

  std::function<std::string(const std::string&)> labels;
  std::function<void(const std::string&, const std::string&)> sink;
  {
    // Copied out so that both callbacks run without the lock.
    MutexLock hold(NOTIFY_MUTEX);
    labels = LABELS;
    sink = SINK;
  }
  std::string label;
  try {
    if (labels) label = labels(key);
  } catch (...) {
    dbg("notify label");
  }
  if (label.empty()) label = text_member(ch, "name");
  if (label.empty()) label = key;

  for (const auto& f : fresh) {
    auto last = ALERT_LAST.find({key, f});
    // A flag held back here is not retried while it persists, because ALERT_STATE already contains
    // it; it must clear and return.
    if (last != ALERT_LAST.end() && now - last->second < NOTIFY_REPEAT_S) continue;
    // Stamped before delivery, so a notifier that throws still counts as shown for the repeat
    // interval.
    ALERT_LAST[{key, f}] = now;
    const std::string body = label + ": " + alert_text(f);
    try {
      if (sink)
        sink(NOTIFY_TITLE, body);
      else
        platform::notify(NOTIFY_TITLE, body);
    } catch (...) {
      dbg("notify");
    }
  }
}

}  // namespace tess::monitor
