// The spectrum monitor's readings for one status poll, and what the payload needs beside.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::spectrum {

struct PollReading {
  bool present = false;
  // "512.100 MHz" → the monitor's record for that frequency; shared with every other poll.
  std::shared_ptr<const Json> channels = std::make_shared<const Json>(Json::object());
  std::string backend;
  std::string status;
  // The monitor's level in dBm at a frequency in hertz, when it has one.
  std::function<std::optional<double>(long long hz)> level_at;
};

// When a monitor exists: hands it the targets (hertz), the high-density flag and the
// country's overview band, then takes its reading. Without one: nullopt.
std::optional<PollReading> take_reading(const std::vector<long long>& targets_hz, bool hd, const std::string& country);
// The saved network-analyser address ("" when none).

}  // namespace tess::spectrum
