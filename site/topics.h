// Where a station's state sits on the broker: tessarine/<site>/<station>/<part>[/<channel>].
// Pure functions, shared by the publishing side and the site view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::site {

inline constexpr std::string_view ROOT = "tessarine";

// The parts of a station's tree. state, channel, alerts and plan are retained (a late
// subscriber needs the last value); meters are not.
enum class Part { state, channel, meters, alerts, plan };
const char* part_name(Part p);
bool retained(Part p);

// One topic level from a name: the MQTT wildcards, the level separator and control
// characters become "_", so a station or channel name can never reach another station's tree.
std::string level(std::string_view name);

// "tessarine/<site>/<station>/<part>", with "/<channel>" for Part::channel.
std::string topic(std::string_view site, std::string_view station, Part part, std::string_view channel = {});
// "tessarine/<site>/<station>/channels/": every channel topic of a station starts so.
std::string channels_prefix(std::string_view site, std::string_view station);
// What a station subscribes to: every station's state, channels, alerts and plan; the
// meters filter apart, taken only while someone looks at another stage's cards (the bulk of
// a site's traffic, which a station that only coordinates need not parse).
std::vector<std::string> state_filters(std::string_view site);
std::string meters_filter(std::string_view site);

struct ParsedTopic {
  std::string station;
  Part part = Part::state;
  std::string channel;  // Part::channel only
};
// The station and part of a topic of this site; nullopt for anything else.
std::optional<ParsedTopic> parse_topic(std::string_view site, std::string_view topic);

// The last-will and the retained state of a station.
inline constexpr std::string_view ONLINE = "online";
inline constexpr std::string_view OFFLINE = "offline";

}  // namespace tess::site
