// SSC, the Sennheiser control protocol, without sockets: the SSC v1 messages and how an
// answer tree folds into the channel records, the SSC v2 resource readers, and the mDNS
// query and answer test. The client holds its locks around these.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tess::backends::sennheiser_ssc {

inline constexpr double SENN_RF_MIN_DBM = -100.0;
inline constexpr double SENN_RF_MAX_DBM = -50.0;
inline constexpr int V1_CHANNELS = 2;
inline constexpr int V2_CHANNELS = 4;
// One SSC v1 answer, and the longest text kept from a receiver (names, models).
inline constexpr size_t V1_ANSWER_MAX = 8192;
inline constexpr size_t TEXT_MAX = 64;
// Datagrams (or lines) of one receiver read per second; the rest waits in the socket buffer
// and is lost there. A receiver sends some 20 a second.
inline constexpr int V1_READS_PER_S = 100;
// Seconds in a row over that budget after which the receiver counts as flooding: its session
// ends and the next starts only after V1_FLOOD_PAUSE_S.
inline constexpr int V1_FLOOD_SECONDS = 5;
inline constexpr double V1_FLOOD_PAUSE_S = 30.0;
// An answer nested deeper than this is refused before it is parsed: nothing the receivers
// send comes near it, and a deep tree would make every later copy of a record recursive work.
inline constexpr int JSON_DEPTH_MAX = 32;

inline constexpr const char* MDNS_GROUP = "224.0.0.251";
inline constexpr int MDNS_PORT = 5353;
inline constexpr size_t MDNS_DATAGRAM_MAX = 4096;
extern const std::vector<std::string> SERVICES;

// One channel as a connection builds it: the shared record and the time of its last audio
// reading (peak hold).
struct SscChannel {
  Json rec = Json::object();
  std::optional<double> aud_ts;
};
using SscChannels = std::map<int, SscChannel>;

// A channel created with the shared defaults: offline, "Ch {n}", nothing known.
SscChannel new_v1_channel(int n);

// dBm → 0..100 (−100 gives 0, −50 gives 100), truncated and clamped.
int rf_level_from_dbm(double dbm);
// dBFS → 0..100 (−50 gives 0, 0 gives 100), truncated and clamped.
int audio_from_dbfs(double dbfs);
// Gauge percent → bars 0..5: gauge / 20 rounded half to even, clamped.
int battery_bars(double gauge);

// SSC v1 messages, each a JSON text and CR LF.
std::string v1_ping();
std::string v1_subscribe();
std::string v1_poll_request(int channels);
std::string v1_identify(int ch);
// {"m":{"rx<ch>":{"freq":<kHz>}}}: the leaf the poll reads, set.
std::string v1_set_frequency(int ch, long long khz);

// The receiver's bytes as a tree: invalid UTF-8 dropped, empty → {}, nullopt for bad JSON or
// a tree nested deeper than JSON_DEPTH_MAX.
std::optional<Json> parse_answer(std::string_view bytes);
// Whether the text's brackets nest at most max deep (strings skipped).
bool json_depth_ok(std::string_view text, int max);

// The value at tree/path ("{n}" in a step replaced by n); nullptr when a step is missing.
const Json* _dig(const Json& tree, std::initializer_list<const char*> path, int n);
// Folds one SSC v1 answer into channels 1..count (created offline when missing); `now` is
// monotonic seconds for the peak hold.
void apply_ssc_state(SscChannels& chans, const Json& tree, int count, double now);

// SSC v2 readers.
// A bare number, or an object's numeric value, level, gauge or frequency (in that order).
std::optional<double> v2_number(const Json& res);
// A fresh SSC v2 card: "EW-DX", online.
Json new_v2_card();
void apply_v2_channel(Json& card, const Json& res);
void apply_v2_meters(Json& card, const Json* level, const Json* strength, const Json* quality);
void apply_v2_battery(Json& card, const Json& res);
void apply_v2_rf(Json& card, const Json& res);
// Model and serial from the identity resource; empty when it names none.
struct V2Identity {
  std::string model, serial;
};
V2Identity read_v2_identity(const Json& res);

// mDNS: the PTR question for "<service>.local" with the unicast-response bit.
std::string mdns_query(std::string_view service);
// A response (flag bit 0x80 of byte 2) longer than the header that names "_ssc".
bool is_ssc_answer(std::string_view datagram);

// Control characters dropped, cut to TEXT_MAX bytes at a character boundary.
std::string clean_text(std::string_view s);

}  // namespace tess::backends::sennheiser_ssc
