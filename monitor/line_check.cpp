/*
 * Keeps a single record of the running check and of the mics that have passed it. Channel samples
 * enter through _linecheck_observe, which adds a key to the passed list; linecheck_status compares
 * that list with the online mics and ends the check once nothing is pending. The record is guarded
 * by STORE_LOCK, while an atomic flag and a ready-made idle view let both of these paths skip that
 * lock when no check runs. A change to the record therefore has to refresh the flag and the view
 * before the lock is released.
 */
#include "monitor/line_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "backends/channel_record.h"
#include "backends/live_set.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "monitor/alert_flags.h"
#include "monitor/thresholds.h"

namespace tess::monitor {
namespace {

struct Ended {
  std::string how;
  double ts;
};

// Changed only while STORE_LOCK is held, so every member moves together with its save.
struct LineCheck {
  bool active = false;
  std::optional<double> started;
  std::optional<Ended> ended;
  int min_audio = LINECHECK_MIN_AUDIO;
  std::map<std::string, double> passed;
};
LineCheck LINECHECK;
// Mirrors LINECHECK.active so the logger's pass takes the store lock only while a check runs.
std::atomic<bool> LC_ACTIVE{false};

Json ended_json(const LineCheck& lc) {
  if (!lc.ended) return nullptr;
  return Json{{"how", lc.ended->how}, {"ts", lc.ended->ts}};
}

// The stored form, read back by load_linecheck. Here "passed" is an object with times; the status
// views give only the keys.
Json record_json(const LineCheck& lc) {
  Json passed = Json::object();
  for (const auto& [k, t] : lc.passed) passed[k] = t;
  return Json{{"active", lc.active},
              {"started", lc.started ? Json(*lc.started) : Json(nullptr)},
              {"ended", ended_json(lc)},
              {"min_audio", lc.min_audio},
              {"passed", std::move(passed)}};
}

Json passed_keys(const LineCheck& lc) {
  Json out = Json::array();
  for (const auto& [k, t] : lc.passed) out.push_back(k);  // std::map: sorted as text
  return out;
}

// What the status shows while no check runs, copied on every change: the status build must not
// wait for STORE_LOCK, which a settings write holds while it writes its file.
Mutex IDLE_MUTEX;
Json IDLE_VIEW GUARDED_BY(IDLE_MUTEX) = Json{{"active", false}, {"ended", nullptr}, {"passed", Json::array()}};

// Needs STORE_LOCK held. The view is built before IDLE_MUTEX is taken, so status readers wait for
// no more than a move.
void publish_locked() {
  Json view{{"active", false}, {"ended", ended_json(LINECHECK)}, {"passed", passed_keys(LINECHECK)}};
  MutexLock hold(IDLE_MUTEX);
  IDLE_VIEW = std::move(view);
}

// Needs STORE_LOCK held. Flag and view are refreshed before the write, so a failed save is logged
// and the check carries on in memory.
void save_locked() {
  LC_ACTIVE = LINECHECK.active;
  publish_locked();
  try {
    settings::save("linecheck.json", record_json(LINECHECK));
  } catch (...) {
    dbg("save linecheck.json");
  }
}

bool mic_channel(const Json& ch) {
  return ch.is_object() && truthy(ch, backends::key::online) && !truthy(ch, backends::key::iem) && !_is_charger_ch(ch);
}

// Text such as "N/A" gives no value rather than 0, so it cannot be compared as a level.
std::optional<double> number(const Json& ch, const char* key) {
  auto it = ch.find(key);
  if (it == ch.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

void load_linecheck() {
  std::optional<Json> j;
  try {
    j = settings::load("linecheck.json");
  } catch (...) {
    dbg("linecheck.json");
  }
  if (!j || !j->is_object() || !j->contains("active")) return;
  RecursiveLock hold(STORE_LOCK);
  LineCheck& lc = LINECHECK;
  const Json& f = *j;
  // Members of the wrong type are skipped; the rest still load.
  if (f["active"].is_boolean()) lc.active = f["active"].get<bool>();
  // A null clears the start time; an absent member leaves it as it was.
  if (f.contains("started")) {
    if (f["started"].is_number())
      lc.started = f["started"].get<double>();
    else if (f["started"].is_null())
      lc.started.reset();
  }
  if (f.contains("ended")) {
    const Json& e = f["ended"];
    if (e.is_null())
      lc.ended.reset();
    else if (e.is_object() && e.contains("how") && e["how"].is_string())
      lc.ended = Ended{e["how"].get<std::string>(), e.value("ts", Json(0.0)).is_number() ? e["ts"].get<double>() : 0.0};
  }
  // Clamped as a double before the cast, so a huge number such as 1e12 becomes 100 instead of
  // overflowing the int.
  if (f.contains("min_audio") && f["min_audio"].is_number())
    lc.min_audio = static_cast<int>(std::clamp(f["min_audio"].get<double>(), 1.0, 100.0));
  if (f.contains("passed") && f["passed"].is_object()) {
    lc.passed.clear();
    for (const auto& [k, t] : f["passed"].items())
      if (t.is_number()) lc.passed[k] = t.get<double>();
  }
  // Published without a save, since the values have just come from the file.
  LC_ACTIVE = lc.active;
  publish_locked();
}

// Starting during a running check begins it anew and drops its passes. "0" gives 1, "250" gives
// 100 and "abc" gives 20.
void linecheck_start(const std::string& min_audio) {
  const auto v = parse_whole(min_audio);
  const int level = static_cast<int>(std::clamp<long long>(v.value_or(LINECHECK_MIN_AUDIO), 1, 100));
  RecursiveLock hold(STORE_LOCK);
  LINECHECK.active = true;
  LINECHECK.started = core::wall_seconds();
  LINECHECK.ended.reset();
  LINECHECK.min_audio = level;
  LINECHECK.passed.clear();
  save_locked();
}

// Leaves the passed list and start time in place, so the idle view still shows the result.
// linecheck_status calls this with STORE_LOCK already held, which the recursive lock allows.
void linecheck_stop(const std::string& how) {
  RecursiveLock hold(STORE_LOCK);
  LINECHECK.active = false;
  LINECHECK.ended = Ended{how, core::wall_seconds()};
  save_locked();
}

void _linecheck_observe(const std::string& key, const Json& ch, double now) {
  try {
    if (!LC_ACTIVE.load() || !mic_channel(ch)) return;
    const auto rf = number(ch, backends::key::rf_level);
    const auto af = number(ch, backends::key::audio_level);
    // A level equal to the threshold is enough.
    if (!rf || !af || *rf < THRESHOLDS.rf.load()) return;
    RecursiveLock hold(STORE_LOCK);
    // Active is tested again because the check may have stopped before the lock was taken.
    // Skipping keys that have passed keeps the first time and limits saving to one write per key
    // in a check.
    if (!LINECHECK.active || LINECHECK.passed.count(key) || *af < LINECHECK.min_audio) return;
    LINECHECK.passed[key] = now;
    save_locked();
  } catch (...) {
    dbg("linecheck observe");
  }
}

Json linecheck_status(const Json& status) {
  if (!LC_ACTIVE.load()) {
    MutexLock idle(IDLE_MUTEX);
    return IDLE_VIEW;
  }
  RecursiveLock hold(STORE_LOCK);
  LineCheck& lc = LINECHECK;
  // The check may have ended between reading the flag and getting the lock.
  if (!lc.active) return Json{{"active", false}, {"ended", ended_json(lc)}, {"passed", passed_keys(lc)}};
  std::vector<std::string> pending;
  if (status.is_object()) {
    for (const auto& [ip, dev] : status.items()) {
      if (!dev.is_object() || !dev.contains(backends::key::channels) || !dev[backends::key::channels].is_object())
        continue;
      for (const auto& [chn, ch] : dev[backends::key::channels].items()) {
        // Must match the key given to _linecheck_observe, or a passed mic would stay pending.
        const std::string key = ip + ":" + chn;
        if (mic_channel(ch) && !lc.passed.count(key)) pending.push_back(key);
      }
    }
  }
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  // With no mic online, pending is empty from the start; requiring one pass keeps the check from
  // ending at once. Since lc refers to the live record, the answer below already shows the stop.
  if (pending.empty() && !lc.passed.empty()) linecheck_stop("auto");
  return Json{{"active", lc.active},       {"started", lc.started ? Json(*lc.started) : Json(nullptr)},
              {"min_audio", lc.min_audio}, {"passed", passed_keys(lc)},
              {"pending", pending},        {"ended", ended_json(lc)}};
}

Json linecheck_view() {
  return linecheck_status(backends::current_client().get_status());
}

Json linecheck_record() {
  RecursiveLock hold(STORE_LOCK);
  return record_json(LINECHECK);
}

// Leaves the file alone, so a later load_linecheck can bring the saved record back.
void reset_linecheck_for_tests() {
  RecursiveLock hold(STORE_LOCK);
  LINECHECK = LineCheck{};
  LC_ACTIVE = false;
  publish_locked();
}

}  // namespace tess::monitor
