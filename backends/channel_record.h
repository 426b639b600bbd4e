// Helpers over device and channel records that every consumer shares.
#pragma once

#include <optional>
#include <string>

#include "backends/backend.h"

namespace tess::backends {

// The device answers, or any of its channels is online.
bool _dev_online(const Json& dev);
// "iem", "charger" or "mic".
std::string card_kind(const Json& dev, const Json& ch);
// Audio level in dBFS rounded to one decimal, or nullopt (raw meters, missing level).
std::optional<double> audio_dbfs(const Json& ch);
// A number from a record field; nullopt for "N/A", null, bools, a missing key.
std::optional<double> number_field(const Json& rec, const char* key);
// "542.900 MHz" from kHz; "---.--- MHz" for 0 or less.
std::string khz_text(long long khz);
// "{ip}:{chn}".
std::string channel_key(const std::string& ip, const std::string& chn);

}  // namespace tess::backends
