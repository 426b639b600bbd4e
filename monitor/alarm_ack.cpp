/*
 * Keeps which alarms are present on each channel and which of them somebody has acknowledged.
 * Status builds report the present words through note_alarms, which drops acknowledgements that no
 * longer apply; acknowledge marks present words and adds a log event for each new one. PRESENT and
 * ACK_EVENTS are shared by the status and request paths, so every access holds ACK_MUTEX. An alarm
 * has to be reported before it can be acknowledged.
 */
#include "monitor/alarm_ack.h"

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "core/thread_annotations.h"
#include "http/request.h"
#include "http/route_table.h"
#include "monitor/alert_flags.h"
#include "monitor/history_store.h"

namespace tess::monitor {
namespace {

// One channel with at least one alarm. acked is always a subset of words: ack_one adds only
// present words, and note_one removes those that have gone.
struct Present {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::string> acked;
};

struct AckEvent {
  double t;
  std::string key, name, msg;
};

// The log keeps the newest acknowledgements only; the event log shows at most 500 anyway.
constexpr size_t ACK_EVENTS_MAX = 500;

Mutex ACK_MUTEX;
std::map<std::string, Present> PRESENT GUARDED_BY(ACK_MUTEX);
std::deque<AckEvent> ACK_EVENTS GUARDED_BY(ACK_MUTEX);

// Null for a word without a text of its own; the log then shows the word itself.
const char* word_text(const std::string& w) {
  static const std::pair<const char*, const char*> TEXT[] = {
      {"off", "OFFLINE"},    {"rf", "LOW RF"},        {"rfint", "RF INTERFERENCE"}, {"clip", "CLIPPING"},
      {"muted", "RF MUTED"}, {"batt", "LOW BATTERY"}, {"warn", "RECEIVER WARNING"},
  };
  for (const auto& [k, text] : TEXT)
    if (w == k) return text;
  return nullptr;
}

bool has(const std::vector<std::string>& v, const std::string& w) {
  return std::find(v.begin(), v.end(), w) != v.end();
}

// Does nothing for a word that is not present or already acknowledged, so repeated requests
// neither count nor log twice. After the 501st event the oldest one is dropped.
void ack_one(const std::string& key, Present& p, const std::string& w, const std::string& who, double now, int& fresh)
    REQUIRES(ACK_MUTEX) {
  if (!has(p.words, w) || has(p.acked, w)) return;
  p.acked.push_back(w);
  ++fresh;
  const char* text = word_text(w);
  ACK_EVENTS.push_back(
      {now, key, p.name, std::string("Alarm acknowledged: ") + (text ? text : w.c_str()) + " (" + who + ")"});
  while (ACK_EVENTS.size() > ACK_EVENTS_MAX) ACK_EVENTS.pop_front();
}

}  // namespace

std::vector<std::string> alarm_words(const Json& ch, const std::vector<std::string>& flags) {
  // ChannelFields points into ch, which outlives this call.
  return alarm_words(ChannelFields(ch), flags);
}

std::vector<std::string> alarm_words(const ChannelFields& ch, const std::vector<std::string>& flags) {
  // Offline hides every other alarm, as the flags of an unreachable channel say nothing more.
  if (!truthy(ch.online)) return {"off"};
  std::vector<std::string> out;
  for (const auto& f : flags)
    if (f != "tv") out.push_back(f);
  // Only an explicit false counts as muted: a missing, null or non-boolean on_air raises nothing.
  if (truthy(ch.iem) && ch.on_air && ch.on_air->is_boolean() && !ch.on_air->get<bool>()) out.emplace_back("muted");
  return out;
}

namespace {
// Brings one channel up to date. A report without words erases the entry and its acknowledgements
// with it; a channel left out of the reports keeps its old entry.
std::vector<std::string> note_one(const AlarmReport& r) REQUIRES(ACK_MUTEX) {
  if (r.words.empty()) {
    PRESENT.erase(r.key);
    return {};
  }
  Present& p = PRESENT[r.key];
  p.name = r.name;
  p.words = r.words;
  // This is what makes a returning alarm new: once rf is missing from one report, its
  // acknowledgement is gone, and a later rf starts unacknowledged.
  std::erase_if(p.acked, [&](const std::string& w) { return !has(r.words, w); });
  return p.acked;
}
}  // namespace

std::vector<std::string> note_alarms(const std::string& key, const std::string& name,
                                     const std::vector<std::string>& words) {
  MutexLock hold(ACK_MUTEX);
  return note_one(AlarmReport{key, name, words});
}

std::vector<std::vector<std::string>> note_alarms(const std::vector<AlarmReport>& reports) {
  std::vector<std::vector<std::string>> out;
  out.reserve(reports.size());
  MutexLock hold(ACK_MUTEX);
  for (const auto& r : reports) out.push_back(note_one(r));
  return out;
}

int acknowledge(const std::string& key, const std::string& word, const std::string& who, double now) {
  MutexLock hold(ACK_MUTEX);
  int fresh = 0;
  // The map is walked in key order, so events of one sweep are logged by channel key and, within a
  // channel, in the order of its words.
  for (auto& [k, p] : PRESENT) {
    if (!key.empty() && k != key) continue;
    if (!word.empty()) {
      ack_one(k, p, word, who, now, fresh);
      continue;
    }
    const auto words = p.words;
    for (const auto& w : words) ack_one(k, p, w, who, now, fresh);
  }
  return fresh;
}

Json acks_json() {
  Json out = Json::object();
  MutexLock hold(ACK_MUTEX);
  for (const auto& [k, p] : PRESENT)
    if (!p.acked.empty()) out[k] = p.acked;
  return out;
}

// The cutoff is inclusive: an event at 200 is returned for 200 but not for 201. Order is that of
// logging; t is not sorted on.
Json ack_events_since(double cutoff) {
  Json out = Json::array();
  MutexLock hold(ACK_MUTEX);
  for (const auto& e : ACK_EVENTS)
    if (e.t >= cutoff)
      out.push_back(Json{{"t", e.t}, {"key", e.key}, {"name", e.name}, {"kind", "ok"}, {"msg", e.msg}});
  return out;
}

void reset_acks_for_tests() {
  MutexLock hold(ACK_MUTEX);
  PRESENT.clear();
  ACK_EVENTS.clear();
}

void register_ack_routes(http::RouteTable& routes) {
  // key and alarm optional: without a key every present alarm of every channel.
  routes.post("/alarms/ack", http::Access::paired, [](http::Request& r) {
    const std::string who = r.is_loopback() ? "host" : "phone";
    // acknowledge has released ACK_MUTEX before acks_json takes it, so acks may already contain
    // what another screen acknowledged in between, while the count covers this request alone.
    const int fresh = acknowledge(r.q("key"), r.q("alarm"), who, history_now());
    r.send_json(Json{{"ok", 1}, {"acknowledged", fresh}, {"acks", acks_json()}});
  });
}

}  // namespace tess::monitor
