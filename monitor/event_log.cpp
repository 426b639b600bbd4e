#include "monitor/event_log.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/csv_text.h"
#include "monitor/alarm_ack.h"
#include "monitor/history_store.h"
#include "monitor/sqlite_raw.h"

namespace tess::monitor {
namespace {

const std::pair<const char*, const char*> EVENT_LABEL[] = {
    {"rf", "Low RF"},           {"rfint", "RF interference"}, {"tv", "Inside a TV channel"},
    {"clip", "Audio clipping"}, {"batt", "Low battery"},      {"warn", "Receiver warning"},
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
  // The key's first sample of a scanned range, matched with the end of the range before it.
  double first_ts = 0;
  int first_online = 0;
  std::string first_flags, first_name;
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

// Compares one sample with its key's previous one and appends the events it makes.
template <class NameFn>
void compare(const KeyState& prev, double ts, int online, std::string_view flags, NameFn&& name_of,
             std::vector<Event>& out) {
  const bool flags_same = flags == std::string_view(prev.flags);
  if (online == prev.online && flags_same) return;
  const std::string name(name_of());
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
            std::unordered_map<std::string, KeyState>& state, int64_t lo = 0, int64_t hi = INT64_MAX) {
  RawStmt st(db, ordered
                     ? "SELECT ts, key, name, online, flags FROM samples WHERE ts >= ? ORDER BY key, ts"
                     : "SELECT ts, key, name, online, flags FROM samples WHERE ts >= ? AND rowid >= ? AND rowid < ?");
  st.bind(1, cutoff - 120.0);
  if (!ordered) {
    st.bind(2, lo);
    st.bind(3, hi);
  }
  // Passes store the channels in the same order each time, so the next row's key is usually
  // the one that followed the previous row's key last time: a compare instead of a hash.
  std::vector<KeyState*> cycle;
  size_t at = 0;
  std::unordered_map<KeyState*, size_t> place;
  while (st.step()) {
    const double ts = st.real(0);
    const std::string_view key = st.text(1);
    const int online = st.integer(3) != 0;
    const std::string_view flags = st.text(4);
    KeyState* ks = nullptr;
    bool fresh = false;
    if (at < cycle.size() && cycle[at]->key == key) {
      ks = cycle[at];
    } else {
      auto [it, added] = state.try_emplace(std::string(key));
      ks = &it->second;
      fresh = added;
      if (fresh) {
        ks->key = std::string(key);
        ks->first_ts = ts;
        ks->first_online = online;
        ks->first_flags.assign(flags);
        ks->first_name.assign(st.text(2));
        place[ks] = cycle.size();
        cycle.push_back(ks);
      }
      at = place[ks];
    }
    at = (at + 1) % cycle.size();
    if (!fresh) {
      if (ts < ks->ts) return false;
      if (ts >= cutoff)
        compare(
            *ks, ts, online, flags, [&] { return st.text(2); }, events);
    }
    ks->ts = ts;
    ks->online = online;
    if (fresh || flags != std::string_view(ks->flags)) ks->flags.assign(flags);
  }
  return true;
}

// What a clearing event ends: "Low RF cleared" ends "Low RF", "Back online" ends "Went offline".
std::string_view started_by(const Event& e) {
  constexpr std::string_view CLEARED = " cleared";
  if (e.msg == "Back online") return "Went offline";
  const std::string_view m = e.msg;
  if (m.size() > CLEARED.size() && m.substr(m.size() - CLEARED.size()) == CLEARED)
    return m.substr(0, m.size() - CLEARED.size());
  return {};
}

Json to_json(std::vector<Event>& events) {
  // Newest first; equal times by key, then in the order they were made.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.t != b.t) return a.t > b.t;
    return *a.key < *b.key;
  });
  // How long each problem or outage lasted, paired oldest first over every event of the window
  // (a start before the window has no event, so its end gets no duration).
  std::vector<double> dur(events.size(), -1);
  {
    std::unordered_map<std::string, double> open;
    for (size_t i = events.size(); i-- > 0;) {
      const Event& e = events[i];
      std::string id = *e.key;
      id.push_back('\x1f');
      if (e.bad) {
        open[id + e.msg] = e.t;
      } else if (const auto start = started_by(e); !start.empty()) {
        auto it = open.find(id.append(start));
        if (it != open.end()) dur[i] = e.t - it->second, open.erase(it);
      }
    }
  }
  Json out = Json::array();
  const size_t n = std::min<size_t>(events.size(), EVENTS_MAX);
  for (size_t i = 0; i < n; ++i) {
    Event& e = events[i];
    Json ev{{"t", e.t},
            {"key", *e.key},
            {"name", std::move(e.name)},
            {"kind", e.bad ? "bad" : "ok"},
            {"msg", std::move(e.msg)}};
    if (dur[i] >= 0) ev["dur"] = dur[i];
    out.push_back(std::move(ev));
  }
  return out;
}

// The lowest rowid a sample of the window can have: per key through the index (its keys
// from, from + stride, ...).
int64_t first_rowid(SQLite::Database& db, const std::vector<std::string>& keys, size_t from, size_t stride,
                    double since) {
  int64_t lo = INT64_MAX;
  RawStmt st(db, "SELECT min(rowid) FROM samples INDEXED BY ix_key_ts WHERE key = ? AND ts >= ?");
  for (size_t i = from; i < keys.size(); i += stride) {
    st.reset();
    st.bind(1, std::string_view(keys[i]));
    st.bind(2, since);
    if (st.step() && st.type(0) != SQLITE_NULL) lo = std::min(lo, st.integer(0));
  }
  return lo;
}

struct Range {
  std::vector<Event> events;
  std::unordered_map<std::string, KeyState> state;
  bool ordered = true;
  int64_t lo = INT64_MAX;
};

// Runs fn(w, connection) for every worker, the first on db, the others on connections of
// their own, and passes on the first failure.
template <class F>
void side_by_side(SQLite::Database& db, std::vector<std::unique_ptr<SQLite::Database>>& conns, F&& fn) {
  const size_t n = conns.size() + 1;
  std::vector<std::exception_ptr> failures(n);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < n; ++w)
    threads.emplace_back([&, w] {
      try {
        fn(w, *conns[w - 1]);
      } catch (...) {
        failures[w] = std::current_exception();
      }
    });
  try {
    fn(0, db);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& t : threads) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

// Table order, split into rowid ranges read side by side; each key's first sample in a range
// is then compared with its last sample in the ranges before. False when some key's times
// are not in table order (the caller then reads in key and time order).
bool derive_ranges(SQLite::Database& db, double cutoff, std::vector<Range>& ranges, std::vector<Event>& stitched) {
  const auto keys = stored_keys(db);
  // Two statements: min and max together would read the whole table.
  SQLite::Statement low(db, "SELECT min(rowid) FROM samples"), high(db, "SELECT max(rowid) FROM samples");
  if (!low.executeStep() || low.getColumn(0).isNull() || !high.executeStep()) return true;
  const int64_t span_all = high.getColumn(0).getInt64() - low.getColumn(0).getInt64() + 1;
  const double share = std::min(1.0, (history_now() - cutoff + 120.0) / (RETAIN_HOURS * 3600.0));
  const size_t workers = span_all * share < reader_split_rows()
                             ? 1
                             : std::min<size_t>(HISTORY_READERS, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<SQLite::Database>> conns;
  for (size_t w = 1; w < workers; ++w) conns.push_back(db_conn());
  ranges.resize(workers);
  side_by_side(db, conns,
               [&](size_t w, SQLite::Database& c) { ranges[w].lo = first_rowid(c, keys, w, workers, cutoff - 120.0); });
  int64_t lo = INT64_MAX;
  for (const auto& r : ranges) lo = std::min(lo, r.lo);
  if (lo == INT64_MAX) return true;
  SQLite::Statement top(db, "SELECT max(rowid) FROM samples");
  const int64_t hi = top.executeStep() ? top.getColumn(0).getInt64() + 1 : lo;
  const int64_t span = hi - lo;
  side_by_side(db, conns, [&](size_t w, SQLite::Database& c) {
    const auto n = static_cast<int64_t>(workers);
    const int64_t a = lo + span * static_cast<int64_t>(w) / n;
    const int64_t b = w + 1 == workers ? INT64_MAX : lo + span * static_cast<int64_t>(w + 1) / n;
    ranges[w].ordered = derive(c, cutoff, false, ranges[w].events, ranges[w].state, a, b);
  });
  for (const auto& r : ranges)
    if (!r.ordered) return false;
  // last[key] = the key's latest sample in the ranges before the current one.
  std::unordered_map<std::string_view, const KeyState*> last;
  for (size_t w = 0; w < ranges.size(); ++w) {
    for (const auto& entry : ranges[w].state) {
      auto it = last.find(entry.first);
      if (it == last.end()) continue;
      const KeyState& prev = *it->second;
      const KeyState& ks = entry.second;
      if (ks.first_ts < prev.ts) return false;
      if (ks.first_ts >= cutoff)
        compare(
            prev, ks.first_ts, ks.first_online, ks.first_flags, [&] { return std::string_view(ks.first_name); },
            stitched);
    }
    for (const auto& [key, ks] : ranges[w].state) last[key] = &ks;
  }
  return true;
}

Json events_impl(int mins, bool ordered_only) {
  mins = std::clamp(mins, 1, RETAIN_HOURS * 60);
  const double cutoff = history_now() - mins * 60.0;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = db_conn();
    std::vector<Range> ranges;
    std::vector<Event> events;
    if (!ordered_only && derive_ranges(*db, cutoff, ranges, events)) {
      for (auto& r : ranges) events.insert(events.end(), r.events.begin(), r.events.end());
      return to_json(events);
    }
    events.clear();
    std::unordered_map<std::string, KeyState> state;
    derive(*db, cutoff, true, events, state);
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

namespace {
// Acknowledgements live in memory beside the samples; they join the log newest first too.
Json with_acks(Json events, int mins) {
  Json acks = ack_events_since(history_now() - std::clamp(mins, 1, RETAIN_HOURS * 60) * 60.0);
  if (acks.empty()) return events;
  for (auto& a : acks) events.push_back(std::move(a));
  std::stable_sort(events.begin(), events.end(),
                   [](const Json& a, const Json& b) { return a["t"].get<double>() > b["t"].get<double>(); });
  if (events.size() > EVENTS_MAX) events.erase(events.begin() + EVENTS_MAX, events.end());
  return events;
}
}  // namespace

Json events_since(int mins) {
  return with_acks(events_impl(mins, false), mins);
}

Json events_since_ordered(int mins) {
  return with_acks(events_impl(mins, true), mins);
}

std::string events_csv(int mins) {
  const Json events = events_since(mins);
  // duration_s: how long the problem or outage lasted, on the event that ends it (blank when
  // its start is before the window, and on every other event).
  std::string out = "time,card,event,duration_s\r\n";
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const Json& e = *it;
    out += core::local_time_text(e["t"].get<double>());
    out.push_back(',');
    const std::string& name = e["name"].get_ref<const std::string&>();
    core::csv_text(out, name.empty() ? e["key"].get_ref<const std::string&>() : name);
    out.push_back(',');
    core::csv_text(out, e["msg"].get_ref<const std::string&>());
    out.push_back(',');
    if (auto d = e.find("dur"); d != e.end() && d->is_number()) core::csv_integer(out, std::llround(d->get<double>()));
    core::csv_end(out);
  }
  return out;
}

}  // namespace tess::monitor
