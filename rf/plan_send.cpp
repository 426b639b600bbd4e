// Sending the plan to the receivers: each retuned channel's frequency goes to its unit in the
// unit's own protocol (through the backend), then the frequency is read back from the status
// the pollers keep. Nothing is retried: a refusal, a unit that cannot take the command or a
// frequency that never reads back is shown per channel. One job at a time, on its own thread;
// the previous frequencies of what went out are kept for one Undo.
#include "rf/plan_send.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "backends/live_set.h"
#include "core/debug_log.h"
#include "core/thread_annotations.h"
#include "http/access_control.h"
#include "rf/plan_store.h"

namespace tess::rf {
namespace {

using http::Request;
using Clock = std::chrono::steady_clock;

constexpr double VERIFY_S = 8.0;  // how long a frequency may take to read back
constexpr auto VERIFY_EVERY = std::chrono::milliseconds(250);
constexpr std::size_t LOG_MAX = 400;

struct Change {
  std::string key, name;
  Hz from = 0, to = 0;
  bool on_air = false;
};

Mutex SEND_MUTEX;
Json JOB GUARDED_BY(SEND_MUTEX) = nullptr;        // the last job: items, state and its log
std::vector<Change> UNDO GUARDED_BY(SEND_MUTEX);  // what puts back the last send
bool RUNNING GUARDED_BY(SEND_MUTEX) = false;

double wall_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The key's unit address and channel number ("10.0.0.5:2").
bool split_key(const std::string& key, std::string& ip, int& ch) {
  const auto colon = key.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  try {
    ch = std::stoi(key.substr(colon + 1));
  } catch (...) {
    return false;
  }
  ip = key.substr(0, colon);
  return ch >= 1;
}

const Json* channel_of(const Json& status, const std::string& key) {
  std::string ip;
  int ch = 0;
  if (!status.is_object() || !split_key(key, ip, ch) || !status.contains(ip)) return nullptr;
  const Json& dev = status[ip];
  if (!dev.is_object() || !dev.contains("channels") || !dev["channels"].is_object()) return nullptr;
  const Json& chans = dev["channels"];
  const auto it = chans.find(std::to_string(ch));
  return it != chans.end() && it->is_object() ? &*it : nullptr;
}

Hz frequency_of(const Json& ch) {
  const auto f = ch.find("frequency");
  return f != ch.end() && f->is_string() ? _freq_hz(f->get<std::string>()) : 0;
}

// On air: online and hearing its transmitter (an RF level above zero).
bool on_air(const Json& ch) {
  const auto online = ch.find("online");
  if (online == ch.end() || !online->is_boolean() || !online->get<bool>()) return false;
  const auto rf = ch.find("rf_level");
  return rf != ch.end() && rf->is_number() && rf->get<double>() > 0;
}

// The retuned channels of the stored plan that still differ from what the unit reports.
std::vector<Change> plan_changes() {
  std::vector<Change> out;
  const auto plan = plan_from_json(current_plan());
  if (!plan) return out;
  const Json status = backends::current_client().get_status();
  for (const PlannedChannel& c : plan->channels) {
    if (c.action != PlanAction::retune || c.planned_hz == 0) continue;
    const Json* ch = channel_of(status, c.key);
    const Hz now = ch ? frequency_of(*ch) : c.current_hz;
    if (now == c.planned_hz) continue;
    out.push_back({c.key, c.name, now, c.planned_hz, ch && on_air(*ch)});
  }
  return out;
}

Json change_json(const Change& c) {
  return Json{{"key", c.key},
              {"name", c.name},
              {"from_mhz", c.from ? Json(mhz3(c.from)) : Json(nullptr)},
              {"to_mhz", mhz3(c.to)},
              {"on_air", c.on_air}};
}

void log_line(Json& job, const std::string& text) REQUIRES(SEND_MUTEX) {
  Json& log = job["log"];
  if (log.size() < LOG_MAX) log.push_back(Json{{"t", wall_s()}, {"text", text}});
}

void set_item(std::size_t i, const char* state, const std::string& why) {
  MutexLock hold(SEND_MUTEX);
  if (!JOB.is_object() || i >= JOB["items"].size()) return;
  Json& item = JOB["items"][i];
  item["state"] = state;
  item["why"] = why;
  log_line(JOB,
           item.value("key", "") + " " + item.value("name", "") + ": " + state + (why.empty() ? "" : " (" + why + ")"));
}

// Sends every change, then watches the status until each reads back or the time is up.
void run_job(std::vector<Change> changes, bool undo) {
  pthread_setname_np(pthread_self(), "rf-plan-send");
  std::vector<Change> sent;
  std::vector<bool> waiting(changes.size(), false);
  try {
    auto& gear = backends::current_client();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      std::string ip;
      int ch = 0;
      if (!split_key(changes[i].key, ip, ch)) {
        set_item(i, "failed", "not a channel of a receiver");
        continue;
      }
      const auto r = gear.set_frequency(ip, ch, changes[i].to);
      if (r == backends::Backend::FreqWrite::unsupported) {
        set_item(i, "by hand", "this receiver's protocol cannot set the frequency; tune it on the unit");
      } else if (r == backends::Backend::FreqWrite::failed) {
        set_item(i, "failed", "the command could not be sent");
      } else {
        set_item(i, "sent", "waiting for the unit to report it");
        waiting[i] = true;
        sent.push_back(changes[i]);
      }
    }
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(VERIFY_S));
    for (;;) {
      bool any = false;
      const Json status = gear.get_status();
      for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!waiting[i]) continue;
        const Json* c = channel_of(status, changes[i].key);
        std::string ip;
        int ch = 0;
        split_key(changes[i].key, ip, ch);
        if (c && frequency_of(*c) == changes[i].to) {
          waiting[i] = false;
          set_item(i, "verified", "the unit reports " + freq_text(changes[i].to));
        } else if (const auto why = gear.frequency_refused(ip, ch)) {
          waiting[i] = false;
          set_item(i, "failed", "refused: " + *why);
        } else {
          any = true;
        }
      }
      if (!any) break;
      if (Clock::now() >= until) {
        for (std::size_t i = 0; i < changes.size(); ++i)
          if (waiting[i]) set_item(i, "timeout", "the unit did not report the new frequency");
        break;
      }
      std::this_thread::sleep_for(VERIFY_EVERY);
    }
  } catch (...) {
    dbg("plan send");
  }
  MutexLock hold(SEND_MUTEX);
  // The previous frequencies of everything that went out, for one Undo (an Undo uses it up).
  UNDO.clear();
  if (!undo)
    for (const Change& c : sent)
      if (c.from != 0) UNDO.push_back({c.key, c.name, c.to, c.from, false});
  if (JOB.is_object()) {
    JOB["running"] = false;
    JOB["undo"] = !UNDO.empty();
    log_line(JOB, undo ? "undo finished" : "send finished");
  }
  RUNNING = false;
}

bool start_job(std::vector<Change> changes, bool undo) {
  {
    MutexLock hold(SEND_MUTEX);
    if (RUNNING) return false;
    RUNNING = true;
    Json items = Json::array();
    for (const Change& c : changes) {
      Json j = change_json(c);
      j["state"] = "pending";
      j["why"] = "";
      items.push_back(std::move(j));
    }
    JOB = Json{{"kind", undo ? "undo" : "send"}, {"started", wall_s()}, {"running", true}, {"undo", false},
               {"items", std::move(items)},      {"log", Json::array()}};
    log_line(JOB, std::string(undo ? "undo of " : "sending ") + std::to_string(changes.size()) + " frequencies");
  }
  std::thread(run_job, std::move(changes), undo).detach();
  return true;
}

bool refused_under_lock(Request& r) {
  if (!http::monitor_only()) return false;
  r.send_json(Json{{"ok", false}, {"error", http::MONITOR_ONLY_ERROR}}, 403);
  return true;
}

Json changes_json(const std::vector<Change>& changes) {
  Json out = Json::array();
  for (const Change& c : changes) out.push_back(change_json(c));
  return out;
}

// confirm absent: the list of changes. confirm=1: send them; when a channel is on air the
// caller must also say on_air=1 (the second confirmation).
void post_send(Request& r) {
  if (refused_under_lock(r)) return;
  const std::vector<Change> changes = plan_changes();
  const bool live = std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.on_air; });
  Json j{{"changes", changes_json(changes)}, {"on_air", live}};
  if (r.q("confirm") != "1") {
    j["ok"] = true;
    return r.send_json(j);
  }
  if (changes.empty()) {
    j["ok"] = false;
    j["error"] = "nothing to send: every retuned channel already has its planned frequency";
    return r.send_json(j);
  }
  if (live && r.q("on_air") != "1") {
    j["ok"] = false;
    j["need_on_air"] = true;
    j["error"] = "some channels are on air: confirm again to retune them";
    return r.send_json(j);
  }
  if (!start_job(changes, false)) {
    j["ok"] = false;
    j["error"] = "a send is already running";
    return r.send_json(j, 409);
  }
  j["ok"] = true;
  r.send_json(j);
}

void post_undo(Request& r) {
  if (refused_under_lock(r)) return;
  std::vector<Change> back;
  {
    MutexLock hold(SEND_MUTEX);
    back = UNDO;
  }
  if (back.empty()) return r.send_json(Json{{"ok", false}, {"error", "nothing to undo"}});
  // What the unit reports now, so the list says where each channel goes back from.
  const Json status = backends::current_client().get_status();
  for (Change& c : back)
    if (const Json* ch = channel_of(status, c.key)) c.from = frequency_of(*ch), c.on_air = on_air(*ch);
  if (!start_job(back, true)) return r.send_json(Json{{"ok", false}, {"error", "a send is already running"}}, 409);
  r.send_json(Json{{"ok", true}, {"changes", changes_json(back)}});
}

void get_send(Request& r) {
  MutexLock hold(SEND_MUTEX);
  r.send_json(Json{{"job", JOB}, {"undo", !UNDO.empty()}});
}

}  // namespace

void register_send_routes(http::RouteTable& routes) {
  routes.post("/rf/plan/send", http::Access::host, post_send);
  routes.get("/rf/plan/send", http::Access::reader, get_send);
  routes.post("/rf/plan/undo", http::Access::host, post_undo);
}

void reset_send_for_tests() {
  MutexLock hold(SEND_MUTEX);
  JOB = nullptr;
  UNDO.clear();
}

}  // namespace tess::rf
