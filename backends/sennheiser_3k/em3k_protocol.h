// The EM 3732-II datagrams: the six fixed requests of the makers' management software, the
// answer check, the fields read from configuration and meter answers, and the meter scales.
// Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess::backends::sennheiser_3k {

inline constexpr int REQ_PORT = 8137;
inline constexpr int REPLY_PORT = 8138;
inline constexpr const char* MCAST = "224.0.0.225";
inline constexpr double OFFLINE_AFTER = 12.0;
inline constexpr double RF_TOP = 300.0;
inline constexpr double AF_TOP = 150.0;
inline constexpr double HOLD = 1.5;
// One receive; the longest answer is 1399 bytes.
inline constexpr size_t DATAGRAM_MAX = 4096;

inline constexpr size_t CONFIG_LEN = 364, TABLES_LEN = 1399, METER_LEN = 91, SUBSCRIBE_LEN = 44;

// The six requests in sending order, for a host whose address toward the unit is host_ip
// (0 when unknown): channel 2 configuration and tables, channel 2 meters, then channel 1's.
std::array<std::string, 6> _ASK(uint32_t host_ip);

// What one valid answer says.
struct Answer {
  int type = 0;
  std::string channel;  // "1" or "2"
  std::optional<long long> khz;
  std::optional<std::string> name;  // UTF-8
  bool meter = false;               // a meter answer with its fields
  int rf = 0, af = 0;
  bool peak = false, muted = false;
};
// nullopt for anything that is not a valid answer (requests included).
std::optional<Answer> parse(std::string_view datagram);

// The card's meters from the raw values.
int rf_level(int rf);
int audio_level(int af, bool peak);

// Test and simulator helpers: an answer of that type with its length field filled in.
std::string answer_frame(int type, size_t length);

}  // namespace tess::backends::sennheiser_3k
