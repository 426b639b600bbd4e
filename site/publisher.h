// A station's state as broker messages: one retained topic per channel (what changes rarely,
// sent the moment it changes), one meters topic at a bounded rate, the alerts and the plan.
// No photos, no tokens, no settings: only what another stage needs to see.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "core/json_text.h"
#include "site/latest_queue.h"

namespace tess::site {

// Meters go out at most this often (2 Hz).
inline constexpr double METER_INTERVAL_S = 0.5;

class Publisher {
 public:
  Publisher(std::string site, std::string station) : site_(std::move(site)), station_(std::move(station)) {}

  // One look at the station: cards as the integration document has them, the current plan
  // (or null). Puts what changed into q; wall_s stamps the meters.
  void sample(const Json& cards, const Json& plan, double mono_s, double wall_s, LatestQueue& q);

  // Meters alone (card key -> [rf dBm, audio dBFS]), between full looks, under the same rate.
  void sample_meters(Json meters, double mono_s, double wall_s, LatestQueue& q);

  // The retained payload of one card, and the plan as published.
  static Json channel_payload(const Json& card);
  static Json plan_payload(const Json& plan);

 private:
  // Puts value under topic unless it is what this topic last got from here (null: deleted).
  void put_changed(LatestQueue& q, const std::string& key, const std::string& topic, Json value);

  std::string site_, station_;
  RateGate meters_{METER_INTERVAL_S};
  // What each topic last got, by a short key (the card key, or the part's name): a pass over
  // an unchanged rig compares values, writes no text and touches no queue.
  std::unordered_map<std::string, Json> last_;
};

}  // namespace tess::site
