/*
 * Holds the latest state, cards, meters, alerts and plan heard from each station of the site.
 * Messages come in through take, which checks the topic and the JSON and then replaces just the
 * part the topic names. The reading methods build copies under the same mutex, so a caller never
 * holds a reference into the map. A station stays known when it goes offline, until clear empties
 * the view.
 */
#include "site/site_view.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "site/topics.h"

namespace tess::site {

namespace {

// A text member, or the fallback when it is missing or not text (the sender is not trusted).
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  // Call this with a JSON object; take stores nothing else as a channel.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

void SiteView::take(std::string_view site, std::string_view topic, std::string_view payload, double now_s) {
  const auto t = parse_topic(site, topic);
  if (!t || payload.size() > MAX_PAYLOAD) return;
  Json body = nullptr;
  // State is plain text, so it is not parsed. For the other parts an empty payload leaves the body
  // null, which the cases below read as a removal.
  if (t->part != Part::state && !payload.empty()) {
    body = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (body.is_discarded()) return;
  }
  // Parsing is done before the lock is taken, so a large payload does not hold up the readers.
  MutexLock hold(mutex_);
  auto it = stations_.find(t->station);
  if (it == stations_.end()) {
    // A deletion of a station never heard of is nothing to keep.
    if (payload.empty() || stations_.size() >= MAX_STATIONS) return;
    it = stations_.emplace(t->station, Station{}).first;
  }
  Station& s = it->second;
  s.heard_s = now_s;
  last_s_ = now_s;
  switch (t->part) {
    case Part::state:
      // Any text other than "online" counts as offline, and an empty payload returns the state to
      // unknown.
      s.state = payload == ONLINE ? std::string(ONLINE) : payload.empty() ? std::string() : std::string(OFFLINE);
      break;
    // Valid JSON that is not an object removes the card, just as an empty payload does. At the
    // channel limit a known channel can still be updated, but a new one is ignored.
    case Part::channel:
      if (payload.empty() || !body.is_object())
        s.channels.erase(t->channel);
      else if (s.channels.size() < MAX_CHANNELS || s.channels.count(t->channel))
        s.channels[t->channel] = std::move(body);
      break;
    case Part::meters:
      if (body.is_object()) {
        // The stamp has to be read before the body is moved away on the next line. Without a
        // numeric stamp the previous one stays.
        if (auto at = body.find("at"); at != body.end() && at->is_number()) s.meters_at = at->get<double>();
        s.meters = std::move(body);
      }
      break;
    case Part::alerts:
      s.alerts = body.is_array() ? std::move(body) : Json::array();
      break;
    case Part::plan:
      s.plan = body.is_object() ? std::move(body) : Json(nullptr);
      break;
  }
}

Json SiteView::strips(double now_s, double wall_s) const {
  MutexLock hold(mutex_);
  Json out = Json::array();
  for (const auto& [name, s] : stations_) {
    Json j = Json::object();
    j["station"] = name;
    j["state"] = s.state.empty() ? "unknown" : s.state;
    j["alarms"] = s.alerts.size();
    j["channels"] = s.channels.size();
    j["heard_s"] = std::round((now_s - s.heard_s) * 10) / 10;
    j["meters_age_s"] = s.meters_at > 0 ? Json(std::round((wall_s - s.meters_at) * 1000) / 1000) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Json SiteView::stage(const std::string& station) const {
  MutexLock hold(mutex_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return nullptr;
  const Station& s = it->second;
  Json cards = Json::array();
  for (const auto& [key, ch] : s.channels) {
    Json card = ch;
    // Meters are looked up by the key inside the card, because the topic level may differ from it:
    // "x/y" travels as "x_y". The level serves when the card has no text key.
    auto m = s.meters.find(text_or(ch, "key", key));
    if (m != s.meters.end() && m->is_array() && m->size() == 2) {
      card["rf_dbm"] = (*m)[0];
      card["audio_dbfs"] = (*m)[1];
    }
    cards.push_back(std::move(card));
  }
  return Json{{"station", station}, {"state", s.state.empty() ? "unknown" : s.state},
              {"read_only", true},  {"cards", std::move(cards)},
              {"alerts", s.alerts}, {"plan", s.plan}};
}

Json SiteView::other_alarms(const std::string& own) const {
  MutexLock hold(mutex_);
  Json out = Json::array();
  for (const auto& [name, s] : stations_) {
    if (name == own) continue;
    for (const Json& a : s.alerts) {
      if (!a.is_object()) continue;
      Json e = a;
      e["station"] = name;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<Carrier> SiteView::carriers(const std::string& own) const {
  MutexLock hold(mutex_);
  std::vector<Carrier> out;
  // An offline station's transmitters are still on the air: its last frequencies stay fixed.
  for (const auto& [name, s] : stations_) {
    if (name == own) continue;
    for (const auto& [key, ch] : s.channels) {
      auto f = ch.find("frequency_mhz");
      if (f == ch.end() || !f->is_number()) continue;
      const double mhz = f->get<double>();
      // Written as a negated range so that a NaN would fail too. The upper bound keeps the
      // rounding to whole hertz well inside a long long.
      if (!(mhz > 0 && mhz < 100000)) continue;
      out.push_back({std::llround(mhz * 1e6), name, text_or(ch, "name", key)});
    }
  }
  return out;
}

std::size_t SiteView::station_count() const {
  MutexLock hold(mutex_);
  return stations_.size();
}

double SiteView::last_message_s() const {
  MutexLock hold(mutex_);
  return last_s_;
}

void SiteView::clear() {
  MutexLock hold(mutex_);
  stations_.clear();
  last_s_ = 0;
}

}  // namespace tess::site
