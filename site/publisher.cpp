#include "site/publisher.h"

#include <nlohmann/json.hpp>
#include <set>

#include "site/topics.h"

namespace tess::site {

namespace {

const char* const CHANNEL_FIELDS[] = {"key",    "name",    "device_name",   "model", "kind", "channel",
                                      "online", "battery", "frequency_mhz", "flags", "group"};

Json field(const Json& card, const char* k) {
  auto it = card.find(k);
  return it == card.end() ? Json(nullptr) : *it;
}

}  // namespace

Json Publisher::channel_payload(const Json& card) {
  Json j = Json::object();
  for (const char* k : CHANNEL_FIELDS) j[k] = field(card, k);
  return j;
}

Json Publisher::plan_payload(const Json& plan) {
  if (!plan.is_object()) return nullptr;
  Json rows = Json::array();
  auto chans = plan.find("channels");
  if (chans != plan.end() && chans->is_array())
    for (const Json& c : *chans) {
      if (!c.is_object()) continue;
      rows.push_back(Json{{"key", field(c, "key")},
                          {"name", field(c, "name")},
                          {"current_mhz", field(c, "current_mhz")},
                          {"planned_mhz", field(c, "planned_mhz")},
                          {"action", field(c, "action")}});
    }
  return Json{{"kind", field(plan, "kind")}, {"channels", std::move(rows)}};
}

void Publisher::sample(const Json& cards, const Json& plan, double mono_s, double wall_s, LatestQueue& q) {
  q.put(topic(site_, station_, Part::state), std::string(ONLINE), true);
  std::set<std::string> present;
  Json alerts = Json::array();
  Json meters = Json::object();
  if (cards.is_array())
    for (const Json& card : cards) {
      if (!card.is_object()) continue;
      const std::string key = card.value("key", "");
      if (key.empty()) continue;
      const std::string t = topic(site_, station_, Part::channel, key);
      present.insert(t);
      q.put(t, to_json_text(channel_payload(card)), true);
      const Json flags = field(card, "flags");
      if (flags.is_array() && !flags.empty())
        alerts.push_back(Json{{"key", key}, {"name", field(card, "name")}, {"flags", flags}});
      if (card.value("online", false)) meters[key] = Json::array({field(card, "rf_dbm"), field(card, "audio_dbfs")});
    }
  // A channel gone from the rig leaves no retained card behind.
  for (const std::string& t : q.topics_under(channels_prefix(site_, station_)))
    if (!present.count(t)) q.put(t, std::string(), true);
  q.put(topic(site_, station_, Part::alerts), to_json_text(alerts), true);
  const Json p = plan_payload(plan);
  q.put(topic(site_, station_, Part::plan), p.is_null() ? std::string() : to_json_text(p), true);
  if (meters_.pass(mono_s)) {
    meters["at"] = wall_s;
    q.put(topic(site_, station_, Part::meters), to_json_text(meters), false);
  }
}

}  // namespace tess::site
