#include "monitor/alert_flags.h"

#include <nlohmann/json.hpp>

#include "backends/backend.h"
#include "monitor/thresholds.h"

namespace tess::monitor {
namespace {

// A numeric field (bools are not numbers here), as a double.
bool numeric(const Json& ch, const char* key, double& out) {
  auto it = ch.find(key);
  if (it == ch.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

bool truthy(const Json& rec, const char* key) {
  return backends::truthy_field(rec, key);
}

bool _is_charger_ch(const Json& ch) {
  return ch.is_object() && (ch.contains("charge_status") || ch.contains("charge_percent"));
}

const char* rf_interference_source(const Json& ch) {
  if (!ch.is_object()) return nullptr;
  // The receiver's own detector speaks first: it hears the carrier the scan cannot.
  if (truthy(ch, "interference")) return "receiver";
  auto rf_rec = ch.find("rf");
  if (rf_rec != ch.end() && rf_rec->is_object()) {
    auto risk = rf_rec->find("risk");
    if (risk != rf_rec->end() && risk->is_string() && (*risk == "interference" || *risk == "intermod")) return "scan";
  }
  return nullptr;
}

std::vector<std::string> flags_for(const Json& ch) {
  std::vector<std::string> out;
  if (!ch.is_object() || !truthy(ch, "online")) return out;
  double af = 0, rf = 0, dbm = 0;
  const bool has_af = numeric(ch, "audio_level", af);
  if (truthy(ch, "iem")) {
    // In-ear packs: only a pinned meter counts, and the user's clip threshold does not apply.
    if (has_af && af >= 99) out.emplace_back("clip");
    return out;
  }
  if (_is_charger_ch(ch)) return out;

  const bool has_rf = numeric(ch, "rf_level", rf);
  const bool has_dbm = numeric(ch, "rf_dbm", dbm);
  const auto batt_it = ch.find("battery");
  const bool batt_numeric = batt_it != ch.end() && batt_it->is_number();
  const bool batt_int = batt_numeric && batt_it->is_number_integer();

  const bool at_floor = has_dbm ? dbm <= TX_FLOOR_DBM : (!has_rf || rf == 0);
  // A switched-off transmitter shows neither battery nor carrier: not an RF problem.
  const bool no_tx = !batt_numeric && at_floor;

  if (!no_tx && has_rf && rf < THRESHOLDS.rf.load()) out.emplace_back("rf");
  if (has_af && af >= THRESHOLDS.clip.load()) out.emplace_back("clip");
  if (batt_int && batt_it->get<long long>() <= THRESHOLDS.batt.load()) out.emplace_back("batt");
  if (rf_interference_source(ch)) out.emplace_back("rfint");
  if (truthy(ch, "tv_occupied")) out.emplace_back("tv");
  // The receiver's own warnings (SSC `warnings`): shown as the receiver words them.
  if (truthy(ch, "warnings")) out.emplace_back("warn");
  return out;
}

}  // namespace tess::monitor
