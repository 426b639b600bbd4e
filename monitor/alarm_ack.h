// Acknowledged alarms: one set for every screen, so a card stops flashing everywhere once
// somebody has seen it. An acknowledgement lasts while its alarm does; an alarm that clears
// and comes back is new again.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::http {
class RouteTable;
}

namespace tess::monitor {

// A channel's alarm words as the dashboard names them: "off" when it is not online, else
// its flags, plus "muted" for an in-ear transmitter whose RF is off.
std::vector<std::string> alarm_words(const Json& ch, const std::vector<std::string>& flags);
struct ChannelFields;
std::vector<std::string> alarm_words(const ChannelFields& ch, const std::vector<std::string>& flags);

// The status assembly's report of one channel's present alarms: acknowledgements of words
// no longer present are dropped. Returns the words still acknowledged.
std::vector<std::string> note_alarms(const std::string& key, const std::string& name,
                                     const std::vector<std::string>& words);
struct AlarmReport {
  std::string key, name;
  std::vector<std::string> words;
};
// The same for every channel of one status build, under one hold; one answer per report.
std::vector<std::vector<std::string>> note_alarms(const std::vector<AlarmReport>& reports);

// Acknowledges one word of one channel (word empty: all of its present words), or every
// present alarm when key is empty; each one newly acknowledged goes to the event log.
// Returns how many were new.
int acknowledge(const std::string& key, const std::string& word, const std::string& who, double now);

// {key: [word, ...]} of every acknowledged alarm.
Json acks_json();

// The log's acknowledgement events at or after cutoff, in the event log's shape, oldest first.
Json ack_events_since(double cutoff);

void reset_acks_for_tests();

// POST /alarms/ack.
void register_ack_routes(http::RouteTable& routes);

}  // namespace tess::monitor
