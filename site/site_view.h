// What this station knows of the others: the retained state, channels, alerts and plan of
// every station of the site, fed by the broker. Read-only: nothing a message says is ever
// done here, it is only shown (and other stages' carriers are kept clear of).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/thread_annotations.h"

namespace tess::site {

struct Carrier {
  long long hz = 0;
  std::string station;
  std::string name;  // the channel's
};

class SiteView {
 public:
  // Bounds against a broker that lies or floods.
  static constexpr std::size_t MAX_STATIONS = 256;
  static constexpr std::size_t MAX_CHANNELS = 1024;
  static constexpr std::size_t MAX_PAYLOAD = 256 * 1024;

  // One message of the site's tree; anything malformed is ignored. now_s: monotonic seconds.
  void take(std::string_view site, std::string_view topic, std::string_view payload, double now_s) EXCLUDES(mutex_);
  // One strip per station, by name: state, alarm count, channel count, seconds since heard,
  // and the age of its newest meters by their own stamp (wall_s: now on the wall clock).
  Json strips(double now_s, double wall_s) const EXCLUDES(mutex_);
  // The cards of one station, meters merged; null when the station is not known.
  Json stage(const std::string& station) const EXCLUDES(mutex_);
  // The alarms of every station but `own`.
  Json other_alarms(const std::string& own) const EXCLUDES(mutex_);
  // The frequencies every station but `own` last published.
  std::vector<Carrier> carriers(const std::string& own) const EXCLUDES(mutex_);
  std::size_t station_count() const EXCLUDES(mutex_);
  // Monotonic time of the newest message (0: none).
  double last_message_s() const EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);

 private:
  struct Station {
    std::string state;  // "online", "offline", "" before the state was heard
    std::map<std::string, Json> channels;
    Json meters = Json::object();
    Json alerts = Json::array();
    Json plan = nullptr;
    double heard_s = 0;
    double meters_at = 0;  // the publisher's wall-clock stamp
  };
  mutable Mutex mutex_;
  std::map<std::string, Station> stations_ GUARDED_BY(mutex_);
  double last_s_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tess::site
