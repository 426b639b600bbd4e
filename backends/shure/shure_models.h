// What the Shure backend knows about models: hidden, generic, Shure-like, device class, bays.
#pragma once

#include <string>

#include "backends/text_util.h"

namespace tess::backends::shure {

inline constexpr int ULXD_RF_MIN_DBM = -95;
inline constexpr int ULXD_RF_MAX_DBM = -70;
inline constexpr int CONTROL_PORT = 2202;

// Models that never become cards (the transmitter line behind them, combiners, the updater).
bool is_hidden_model(const std::string& model);
// A placeholder that any specific model may replace.
bool is_generic_model(const std::string& model);
// Whether a model text names Shure gear (discovery and cache accept only these).
bool _looks_shure(const std::string& model);

enum class DeviceClass { receiver, transmitter, charger };
DeviceClass device_class(const std::string& model);

// Bay count of a charger from its model and device ID (run after identity replies).
int recalculate_num_bays(const std::string& model, const std::string& device_id);
// The first count the TCP sweep gives (a plain two-bay dock by default).
int sweep_num_bays(const std::string& model, const std::string& device_id);
// The count a multicast answer gives, and whether it is trusted (locked).
struct Bays {
  int count = 8;
  bool locked = false;
};
Bays slp_num_bays(const std::string& model, const std::string& device_id);

}  // namespace tess::backends::shure
