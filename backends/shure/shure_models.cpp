/*
 * Sorts model texts by substring, exact or prefix tests, and derives a charger's bay count from
 * its model and device ID. The tests differ in how they treat letter case and white space, so a
 * raw text and its upper-cased form can give different answers. The three bay-count functions
 * share one dock rule and differ in the count for a dock whose ID names no stack. Nothing here
 * keeps state between calls.
 */
#include "backends/shure/shure_models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "backends/text_util.h"

namespace tess::backends::shure {
namespace {

bool contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

bool digit_at(const std::string& s, size_t i) {
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

}  // namespace

bool is_hidden_model(const std::string& model) {
  static constexpr std::array<std::string_view, 7> HIDDEN = {
      "ADTQ", "ADTD", "AD8C", "AD610", "ADXR", "SBC441", "SOFTWARE_UPDATE_UTILITY"};
  const std::string m = upper(model);
  return std::any_of(HIDDEN.begin(), HIDDEN.end(), [&](std::string_view h) { return contains(m, h); });
}

bool is_generic_model(const std::string& model) {
  static constexpr std::array<std::string_view, 6> GENERIC = {
      "", "Shure Receiver", "Shure Receiver (Auto)", "Shure Receiver (Cached)", "Shure Device", "ULXD4"};
  // Exact and case-sensitive: "ULXD4" is a placeholder, but "ULXD4D" is a specific model.
  return std::find(GENERIC.begin(), GENERIC.end(), model) != GENERIC.end();
}

bool _looks_shure(const std::string& model) {
  const std::string m = upper(trim(model));
  auto starts = [&](std::string_view p) { return m.rfind(p, 0) == 0; };
  for (std::string_view p :
       {"SHURE", "ULX", "QLX", "SLX", "BLX", "GLX", "ADX", "AXT", "U4", "PSM", "SBC", "SBRC", "MXW", "ANI", "MXA"})
    if (starts(p)) return true;
  if ((starts("AD") || starts("UR") || starts("SB")) && digit_at(m, 2)) return true;
  if (starts("P") && digit_at(m, 1)) {
    size_t i = 1;
    while (digit_at(m, i)) ++i;
    // The digits must be followed by T or R: "P10T" stops at i = 3 on T and passes, while a bare
    // "P10" runs off the end and fails.
    if (i < m.size() && (m[i] == 'T' || m[i] == 'R')) return true;
  }
  return false;
}

DeviceClass device_class(const std::string& model) {
  // Chargers are tested first, so a text that also holds a transmitter token stays a charger. SBC
  // and SBRC must be in upper case; CHARGER matches in any case.
  if (contains(model, "SBC") || contains(model, "SBRC") || contains(upper(model), "CHARGER"))
    return DeviceClass::charger;
  for (std::string_view t : {"P10", "PSM1000", "ADTQ", "ADTD"})
    if (contains(model, t)) return DeviceClass::transmitter;
  return DeviceClass::receiver;
}

namespace {

// SBC220/SBC250 docks: 2UP, 3UP and 4UP stacks, else `plain`.
std::optional<int> dock_bays(const std::string& m, const std::string& id, int plain) {
  // nullopt means the model is not one of these docks, which lets the callers go on to their other
  // models.
  if (!contains(m, "SBC220") && !contains(m, "SBC250")) return std::nullopt;
  if (contains(id, "2UP")) return 4;
  if (contains(id, "3UP")) return 6;
  if (contains(id, "4UP")) return 8;
  return plain;
}

}  // namespace

int recalculate_num_bays(const std::string& model, const std::string& device_id) {
  const std::string m = upper(model), id = upper(device_id);
  if (auto n = dock_bays(m, id, 4)) return *n;
  if (contains(m, "SBC450")) return 4;
  return 8;
}

int sweep_num_bays(const std::string& model, const std::string& device_id) {
  const std::string m = upper(model), id = upper(device_id);
  if (auto n = dock_bays(m, id, 2)) return *n;
  if (contains(m, "SBC450")) return 4;
  return 8;
}

Bays slp_num_bays(const std::string& model, const std::string& device_id) {
  const std::string m = upper(model), id = upper(device_id);
  if (auto n = dock_bays(m, id, 2)) return {*n, true};
  if (contains(m, "SBC450")) return {4, true};
  if (contains(m, "SBC840") || contains(m, "SBC800") || contains(m, "SBRC")) return {8, true};
  // No charger model matched, so 8 is just the default and is left unlocked.
  return {8, false};
}

}  // namespace tess::backends::shure
