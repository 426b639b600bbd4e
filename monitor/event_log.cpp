#include "monitor/event_log.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "monitor/csv_text.h"
#include "monitor/history_store.h"

namespace tess::monitor {
namespace {

const std::pair<const char*, const char*> EVENT_LABEL[] = {
    {"rf", "Low RF"}, {"rfint", "RF interference"}, {"tv", "Inside a TV channel"},
    {"clip", "Audio clipping"}, {"batt", "Low battery"},
};

struct Event {
  double t;
  const std::string* key;  // points into the per-key state, which outlives the events
  std::string name;
  bool bad;
  std::string msg;
};

struct KeyState {
  std::string key;
  double ts = 0;
  int online = 0;
  std::string flags;  // the stored text; split only when it changed
};

std::vector<std::string> split_flags(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string col_text(SQLite::Statement& st, int i) {
  const SQLite::Column c = st.getColumn(i);
  if (c.isNull()) return {};
  return std::string(c.getText(), static_cast<size_t>(c.getBytes()));
}

// Compares one sample with its key's previous one and appends the events it makes.
void compare(const KeyState& prev, double ts, int online, std::string_view flags, SQLite::Statement& st,
             std::vector<Event>& out) {
  const bool flags_same = flags == std::string_view(prev.flags);
  if (online == prev.online && flags_same) return;
  const std::string name = col_text(st, 2);
  if (online && !prev.online) out.push_back({ts, &prev.key, name, false, "Back online"});
  if (!online && prev.online) out.push_back({ts, &prev.key, name, true, "Went offline"});
  if (flags_same) return;
  const auto now_f = split_flags(flags), was_f = split_flags(prev.flags);
  for (const auto& f : now_f)
    if (!std::binary_search(was_f.begin(), was_f.end(), f)) out.push_back({ts, &prev.key, name, true, event_label(f)});
  for (const auto& f : was_f)
    if (!std::binary_search(now_f.begin(), now_f.end(), f))
      out.push_back({ts, &prev.key, name, false, event_label(f) + " cleared"});
}

// One read of the samples from cutoff - 120 s. ordered: in key and time order (the plain plan);
// otherwise in table order, which is time order per key unless the clock stepped back (then
// false, and the caller reads again in order).
bool derive(SQLite::Database& db, double cutoff, bool ordered, std::vector<Event>& events,
            std::unordered_map<std::string, KeyState>& state) {
  SQLite::Statement st(db, ordered ? "SELECT ts, key, name, online, flags FROM samples WHERE ts >= ? ORDER BY key, ts"
                                   : "SELECT ts, key, name, online, flags FROM samples WHERE ts >= ?");
  st.bind(1, cutoff - 120.0);
  std::string key;
  while (st.executeStep()) {
    const double ts = st.getColumn(0).getDouble();
    const SQLite::Column kc = st.getColumn(1);
    key.assign(kc.isNull() ? "" : kc.getText(), kc.isNull() ? 0 : static_cast<size_t>(kc.getBytes()));
    const int online = st.getColumn(3).getInt() != 0;
    const SQLite::Column fc = st.getColumn(4);
    const std::string_view flags = fc.isNull() ? std::string_view() : std::string_view(fc.getText(), static_cast<size_t>(fc.getBytes()));
    auto [it, fresh] = state.try_emplace(key);
    KeyState& ks = it->second;
    if (fresh) {
      ks.key = key;
    } else {
      if (ts < ks.ts) return false;
      if (ts >= cutoff) compare(ks, ts, online, flags, st, events);
    }
    ks.ts = ts;
    ks.online = online;
    if (fresh || flags != std::string_view(ks.flags)) ks.flags.assign(flags);
  }
  return true;
}

Json to_json(std::vector<Event>& events) {
  // Newest first; equal times by key, then in the order they were made.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.t != b.t) return a.t > b.t;
    return *a.key < *b.key;
  });
  Json out = Json::array();
  const size_t n = std::min<size_t>(events.size(), EVENTS_MAX);
  for (size_t i = 0; i < n; ++i) {
    Event& e = events[i];
    out.push_back(Json{{"t", e.t}, {"key", *e.key}, {"name", std::move(e.name)}, {"kind", e.bad ? "bad" : "ok"},
                       {"msg", std::move(e.msg)}});
  }
  return out;
}

Json events_impl(int mins, bool ordered_only) {
  mins = std::clamp(mins, 1, RETAIN_HOURS * 60);
  const double cutoff = history_now() - mins * 60.0;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = db_conn();
    std::vector<Event> events;
    std::unordered_map<std::string, KeyState> state;
    if (ordered_only || !derive(*db, cutoff, false, events, state)) {
      events.clear();
      state.clear();
      derive(*db, cutoff, true, events, state);
    }
    return to_json(events);
  } catch (const SQLite::Exception& e) {
    db.reset();
    _history_bad(e);
    return Json::array();
  }
}

}  // namespace

std::string event_label(const std::string& flag) {
  for (const auto& [f, label] : EVENT_LABEL)
    if (flag == f) return label;
  return flag;
}

Json events_since(int mins) { return events_impl(mins, false); }

Json events_since_ordered(int mins) { return events_impl(mins, true); }

std::string events_csv(int mins) {
  const Json events = events_since(mins);
  std::string out = "time,card,event\r\n";
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const Json& e = *it;
    out += local_time_text(e["t"].get<double>());
    out.push_back(',');
    const std::string& name = e["name"].get_ref<const std::string&>();
    csv_text(out, name.empty() ? e["key"].get_ref<const std::string&>() : name);
    out.push_back(',');
    csv_text(out, e["msg"].get_ref<const std::string&>());
    csv_end(out);
  }
  return out;
}

}  // namespace tess::monitor
