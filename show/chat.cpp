/*
 * Holds the chat list in memory and writes it to disk after a change. Adding, replacing and
 * clearing take STORE_LOCK, edit CHAT under CHAT_MUTEX, and let that mutex go before saving,
 * because the save takes it again for its snapshot. Adding and clearing then raise CHAT_REV and
 * mark the show unsaved; replacing does neither. Lists read from outside pass through _chat_norm
 * before they become CHAT.
 */
#include "show/chat.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "show/annotations.h"
#include "show/current_file.h"

namespace tess::show {

std::atomic<long long> CHAT_REV{0};

namespace {

const char* const CHAT_FILE = "chat.json";
// Addresses silent this long are forgotten by the rate memory.
constexpr double RATE_FORGET_S = 60.0;

// Changes also hold STORE_LOCK, always taken first, so numbering and saving are one step.
Mutex CHAT_MUTEX;
Json CHAT GUARDED_BY(CHAT_MUTEX) = Json::array();
// Accepted send times per address, oldest first. They are not saved, so a restart forgets them.
std::unordered_map<std::string, std::deque<double>> RATE GUARDED_BY(CHAT_MUTEX);

std::atomic<double (*)()> CLOCK{nullptr};

double now_s() {
  if (auto f = CLOCK.load()) return f();
  return core::wall_seconds();
}

// A number or boolean becomes its JSON text, so 42 gives "42". Null, arrays and objects give an
// empty string, which _chat_norm treats as no text.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return {};
}

// Zero, null and empty strings, arrays or objects are false. A string counts by its length alone,
// so "0" is true.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Takes a number or a string that is a number from end to end: "77.5" gives 77.5, "x" gives now.
// Zero, infinity and NaN also give now.
double as_time(const Json& v, double now) {
  double t = 0;
  if (v.is_number()) {
    t = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = trim_text(v.get<std::string>());
    char* end = nullptr;
    t = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    if (end == nullptr || *end != '\0') t = 0;
  }
  return std::isfinite(t) && t != 0 ? t : now;
}

Json snapshot() {
  MutexLock hold(CHAT_MUTEX);
  return CHAT;
}

// A failed write is logged and swallowed, so the change in memory stands.
void save_logged() {
  try {
    save_chat();
  } catch (...) {
    dbg("chat.json");
  }
}

// Marks the show unsaved without raising the static revision.
void mark_unsaved() {
  // The exchange lets one of several concurrent callers see false, so the record is written once
  // per transition.
  if (!DIRTY.exchange(true)) _remember_file();
}

}  // namespace

Json _chat_norm(const Json& items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  // Ids count every kept item, but only the newest CHAT_MAX are built.
  std::vector<const Json*> kept;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    auto text = item.find("text");
    if (text == item.end() || as_text(*text).empty()) continue;
    kept.push_back(&item);
  }
  const double now = now_s();
  // With 100,000 kept items first is 99,500, so the ids built run from 99,501 to 100,000.
  const size_t first = kept.size() > CHAT_MAX ? kept.size() - CHAT_MAX : 0;
  for (size_t i = first; i < kept.size(); ++i) {
    const Json& item = *kept[i];
    auto member = [&](const char* key) {
      auto it = item.find(key);
      return it == item.end() ? Json() : *it;
    };
    std::string from = cut_chars(group_chars(as_text(member("from"))), CHAT_FROM_MAX);
    Json msg = Json::object();
    msg["id"] = static_cast<long long>(i + 1);
    msg["ts"] = as_time(member("ts"), now);
    msg["from"] = from.empty() ? "?" : from;
    msg["host"] = truthy(member("host"));
    msg["text"] = cut_chars(as_text(member("text")), CHAT_TEXT_MAX);
    out.push_back(std::move(msg));
  }
  return out;
}

void load_chat() {
  Json items = Json::array();
  // Parsing without exceptions turns broken text into a discarded value, which is not an array and
  // so becomes an empty chat.
  if (auto text = settings::read_file(core::data_path(CHAT_FILE))) items = Json::parse(*text, nullptr, false);
  Json clean = _chat_norm(items);
  MutexLock hold(CHAT_MUTEX);
  CHAT = std::move(clean);
}

void save_chat() {
  // Recursive, because the changing functions call in with it held. It spans snapshot and write,
  // so an older list cannot overwrite a newer one.
  RecursiveLock store(STORE_LOCK);
  settings::write_file_atomic(core::data_path(CHAT_FILE), to_json_text(snapshot()));
}

std::optional<Json> chat_add(const std::string& from, const std::string& text, bool is_host,
                             const std::string& address) {
  // Checked before the rate limit, so an empty text uses up none of the sender's allowance.
  const std::string body = cut_chars(trim_text(text), CHAT_TEXT_MAX);
  if (body.empty()) return std::nullopt;
  std::string sender = cut_chars(trim_text(group_chars(from)), CHAT_FROM_MAX);
  if (sender.empty()) sender = is_host ? "Host" : "Phone";
  RecursiveLock store(STORE_LOCK);
  const double now = now_s();
  Json msg;
  {
    MutexLock hold(CHAT_MUTEX);
    auto& mine = RATE[address];
    while (!mine.empty() && mine.front() < now - CHAT_RATE_S) mine.pop_front();
    // A refused try is not recorded, so retrying does not lengthen the wait.
    if (mine.size() >= static_cast<size_t>(CHAT_RATE_COUNT)) return std::nullopt;
    mine.push_back(now);
    // Drops other addresses that have gone quiet, which keeps RATE from growing with each address
    // ever seen.
    for (auto it = RATE.begin(); it != RATE.end();) {
      if (it->first != address && (it->second.empty() || it->second.back() < now - RATE_FORGET_S))
        it = RATE.erase(it);
      else
        ++it;
    }
    // Counts on from the newest id, not from the size: once 501 messages have left 2 to 501 in the
    // list, the next is 502.
    const long long id = CHAT.empty() ? 1 : CHAT.back().value("id", 0LL) + 1;
    msg = Json{{"id", id}, {"ts", now}, {"from", sender}, {"host", is_host}, {"text", body}};
    CHAT.push_back(msg);
    if (CHAT.size() > CHAT_MAX) CHAT.erase(CHAT.begin(), CHAT.begin() + static_cast<long>(CHAT.size() - CHAT_MAX));
  }
  save_logged();
  CHAT_REV.fetch_add(1);
  mark_unsaved();
  return msg;
}

Json chat_since(long long since) {
  MutexLock hold(CHAT_MUTEX);
  Json out = Json::array();
  for (const Json& m : CHAT)
    if (m.value("id", 0LL) > since) out.push_back(m);
  return out;
}

Json chat_messages() {
  return snapshot();
}

long long chat_last() {
  MutexLock hold(CHAT_MUTEX);
  return CHAT.empty() ? 0 : CHAT.back().value("id", 0LL);
}

// Cleans the list before taking a lock, so a long one does not hold up other callers.
void chat_replace(const Json& items) {
  Json clean = _chat_norm(items);
  RecursiveLock store(STORE_LOCK);
  {
    MutexLock hold(CHAT_MUTEX);
    CHAT = std::move(clean);
  }
  save_logged();
}

void chat_clear() {
  RecursiveLock store(STORE_LOCK);
  {
    MutexLock hold(CHAT_MUTEX);
    CHAT = Json::array();
  }
  save_logged();
  CHAT_REV.fetch_add(1);
  mark_unsaved();
}

void reset_chat_for_tests() {
  MutexLock hold(CHAT_MUTEX);
  CHAT = Json::array();
  RATE.clear();
  CHAT_REV.store(0);
}

}  // namespace tess::show

namespace tess::show {
void set_chat_clock_for_tests(double (*now)()) {
  CLOCK.store(now);
}
}  // namespace tess::show
