// The G3 text protocol on UDP 53212: commands, the line grammar of a unit's bursts, the
// working record they fold into, and the channel record built from it. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backends/backend.h"
#include "backends/channel_record.h"

namespace tess::backends::sennheiser_g3 {

inline constexpr int G3_PORT = 53212;
inline constexpr int G3_PUSH_INTERVAL = 40;
inline constexpr double G3_OFFLINE_AFTER = 6.0;
inline constexpr double G3_RF_MAX = 116;
inline constexpr double G3_AF_MAX = 140;
// One receive; a unit's bursts are a few hundred bytes.
inline constexpr size_t G3_DATAGRAM_MAX = 8192;

// Everything the unit has said so far; a field keeps its value until a line replaces it.
struct G3Raw {
  std::optional<std::string> name, frequency, squelch, msg;
  std::optional<long long> freq_khz, rf_raw, af_raw;
  std::map<std::string, long long> ant;  // "RF1"/"RF2"
  std::optional<bool> mute;
  std::optional<int> bat_raw;  // bars; nullopt for "?" or never reported
  bool iem = false;
  bool rf_mute = false;
};

// One command datagram: the words, a carriage return, nothing else.
std::string g3_command(std::string_view words);
// "Push 40 100 1" with the given interval.
std::string push_command(int interval);

struct BurstResult {
  bool got_data = false;  // some line applied
  bool hard = false;      // some applied line was not a Name line
};
// Applies one line (token and rest already split); true when it carried its data.
bool apply_line(G3Raw& raw, const std::string& token, const std::string& rest);
// Folds one datagram (Latin-1 bytes, lines separated by CR) into the record.
BurstResult fold_burst(G3Raw& raw, std::string_view datagram);

// The two calibration points in force and the running maxima they are set from.
struct G3Cal {
  double rf_max = G3_RF_MAX;
  double af_max = G3_AF_MAX;
};
struct G3Peaks {
  long long rf = 0, af = 0;
};
// The channel record of a unit (never the underscore fields); raises peaks for a receiver
// with a transmitter.
ChannelRecord finalize(const G3Raw& raw, const G3Cal& cal, G3Peaks& peaks);
// The record in the key order this family has always written.
Json to_wire(const ChannelRecord& rec);

}  // namespace tess::backends::sennheiser_g3
