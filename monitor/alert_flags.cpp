#include "monitor/alert_flags.h"

#include <nlohmann/json.hpp>

#include "backends/backend.h"
#include "monitor/thresholds.h"

namespace tess::monitor {
namespace {

// A numeric member (bools are not numbers here), as a double.
bool numeric(const Json* v, double& out) {
  if (!v || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

}  // namespace

ChannelFields::ChannelFields(const Json& ch) : object(ch.is_object()) {
  if (!object) return;
  // The first member of a name wins, as a lookup by name finds it.
  static const std::pair<std::string_view, const Json * ChannelFields::*> MEMBERS[] = {
      {"online", &ChannelFields::online},
      {"iem", &ChannelFields::iem},
      {"audio_level", &ChannelFields::audio_level},
      {"rf_level", &ChannelFields::rf_level},
      {"rf_dbm", &ChannelFields::rf_dbm},
      {"battery", &ChannelFields::battery},
      {"interference", &ChannelFields::interference},
      {"rf", &ChannelFields::rf},
      {"tv_occupied", &ChannelFields::tv_occupied},
      {"warnings", &ChannelFields::warnings},
      {"charge_status", &ChannelFields::charge_status},
      {"charge_percent", &ChannelFields::charge_percent},
      {"on_air", &ChannelFields::on_air},
      {"name", &ChannelFields::name},
  };
  for (const auto& [k, v] : ch.get_ref<const Json::object_t&>())
    for (const auto& [member, field] : MEMBERS)
      if (k == member) {
        if (!(this->*field)) this->*field = &v;
        break;
      }
}

bool truthy(const Json& rec, const char* key) {
  return backends::truthy_field(rec, key);
}

bool truthy(const Json* value) {
  return value && backends::truthy_value(*value);
}

bool _is_charger_ch(const Json& ch) {
  return ch.is_object() && (ch.contains("charge_status") || ch.contains("charge_percent"));
}

const char* rf_interference_source(const Json& ch) {
  return rf_interference_source(ChannelFields(ch));
}

const char* rf_interference_source(const ChannelFields& ch) {
  if (!ch.object) return nullptr;
  // The receiver's own detector speaks first: it hears the carrier the scan cannot.
  if (truthy(ch.interference)) return "receiver";
  if (ch.rf && ch.rf->is_object()) {
    auto risk = ch.rf->find("risk");
    if (risk != ch.rf->end() && risk->is_string() && (*risk == "interference" || *risk == "intermod")) return "scan";
  }
  return nullptr;
}

std::vector<std::string> flags_for(const Json& ch) {
  return flags_for(ChannelFields(ch));
}

std::vector<std::string> flags_for(const ChannelFields& ch) {
  std::vector<std::string> out;
  if (!ch.object || !truthy(ch.online)) return out;
  double af = 0, rf = 0, dbm = 0;
  const bool has_af = numeric(ch.audio_level, af);
  if (truthy(ch.iem)) {
    // In-ear packs: only a pinned meter counts, and the user's clip threshold does not apply.
    if (has_af && af >= 99) out.emplace_back("clip");
    return out;
  }
  if (ch.charge_status || ch.charge_percent) return out;

  const bool has_rf = numeric(ch.rf_level, rf);
  const bool has_dbm = numeric(ch.rf_dbm, dbm);
  const Json* batt = ch.battery;
  const bool batt_numeric = batt && batt->is_number();
  const bool batt_int = batt_numeric && batt->is_number_integer();

  const bool at_floor = has_dbm ? dbm <= TX_FLOOR_DBM : (!has_rf || rf == 0);
  // A switched-off transmitter shows neither battery nor carrier: not an RF problem.
  const bool no_tx = !batt_numeric && at_floor;

  if (!no_tx && has_rf && rf < THRESHOLDS.rf.load()) out.emplace_back("rf");
  if (has_af && af >= THRESHOLDS.clip.load()) out.emplace_back("clip");
  if (batt_int && batt->get<long long>() <= THRESHOLDS.batt.load()) out.emplace_back("batt");
  if (rf_interference_source(ch)) out.emplace_back("rfint");
  if (truthy(ch.tv_occupied)) out.emplace_back("tv");
  // The receiver's own warnings (SSC `warnings`): shown as the receiver words them.
  if (truthy(ch.warnings)) out.emplace_back("warn");
  return out;
}

}  // namespace tess::monitor
