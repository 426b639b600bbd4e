/*
 * Turns the station's cards, plan and meters into queue entries. sample compares each retained
 * value with last_, what it put before, and queues only the differences; it deletes the topics of
 * channels no longer among the cards and hands the meters to sample_meters, where the rate gate
 * decides. A Publisher has to stay with one queue, since last_ takes for granted that the queue
 * holds what it remembers.
 */
#include "site/publisher.h"

#include <nlohmann/json.hpp>

#include "site/topics.h"

namespace tess::site {

namespace {

const char* const CHANNEL_FIELDS[] = {"key",    "name",    "device_name",   "model", "kind", "channel",
                                      "online", "battery", "frequency_mhz", "flags", "group"};

// A missing field becomes null instead of being left out, so each channel payload has the same
// keys.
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

void Publisher::put_changed(LatestQueue& q, const std::string& key, const std::string& topic, Json value) {
  auto it = last_.find(key);
  // A key not seen before counts as changed even when the value is null, so the first pass without
  // a plan clears what an earlier run may have left retained.
  if (it != last_.end() && it->second == value) return;
  // Strings go out bare, so the state topic carries the text of ONLINE itself and not a quoted
  // JSON string.
  const std::string text = value.is_null()     ? std::string()
                           : value.is_string() ? value.get<std::string>()
                                               : to_json_text(value);
  // Dropped by a full queue: not remembered, so the next pass tries again.
  if (!q.put(topic, text, true)) return;
  last_[key] = std::move(value);
}

void Publisher::sample(const Json& cards, const Json& plan, double mono_s, double wall_s, LatestQueue& q) {
  put_changed(q, "\x01state", topic(site_, station_, Part::state), Json(std::string(ONLINE)));
  std::unordered_map<std::string, bool> present;
  Json alerts = Json::array();
  Json meters = Json::object();
  if (cards.is_array())
    for (const Json& card : cards) {
      if (!card.is_object()) continue;
      const std::string key = card.value("key", "");
      if (key.empty()) continue;
      present[key] = true;
      put_changed(q, key, topic(site_, station_, Part::channel, key), channel_payload(card));
      const Json flags = field(card, "flags");
      if (flags.is_array() && !flags.empty())
        alerts.push_back(Json{{"key", key}, {"name", field(card, "name")}, {"flags", flags}});
      if (card.value("online", false)) meters[key] = Json::array({field(card, "rf_dbm"), field(card, "audio_dbfs")});
    }
  // A channel gone from the rig leaves no retained card behind.
  for (auto it = last_.begin(); it != last_.end();) {
    // Keys that begin with \x01 are the station's own parts (state, alerts, plan) and never appear
    // among the cards; without this test each pass would forget and delete them.
    if (it->first[0] != '\x01' && !present.count(it->first)) {
      q.put(topic(site_, station_, Part::channel, it->first), std::string(), true);
      it = last_.erase(it);
    } else {
      ++it;
    }
  }
  put_changed(q, "\x01alerts", topic(site_, station_, Part::alerts), std::move(alerts));
  put_changed(q, "\x01plan", topic(site_, station_, Part::plan), plan_payload(plan));
  sample_meters(std::move(meters), mono_s, wall_s, q);
}

void Publisher::sample_meters(Json meters, double mono_s, double wall_s, LatestQueue& q) {
  // The object test comes first, so unusable input does not use up the interval.
  if (!meters.is_object() || !meters_.pass(mono_s)) return;
  meters["at"] = wall_s;
  q.put(topic(site_, station_, Part::meters), to_json_text(meters), false);
}

}  // namespace tess::site
