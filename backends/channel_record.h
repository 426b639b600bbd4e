// The channel and device records every backend fills, typed, and the helpers every consumer
// shares. The record keys are named here once; to_json is where a record becomes JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/backend.h"

namespace tess::backends {

// The keys of the device and channel records, and the decorations the status route adds.
namespace key {
inline constexpr const char ip[] = "ip";
inline constexpr const char model[] = "model";
inline constexpr const char device_id[] = "device_id";
inline constexpr const char cid[] = "cid";
inline constexpr const char serial[] = "serial";
inline constexpr const char vendor[] = "vendor";
inline constexpr const char channels[] = "channels";

inline constexpr const char name[] = "name";
inline constexpr const char frequency[] = "frequency";
inline constexpr const char online[] = "online";
inline constexpr const char rf_level[] = "rf_level";
inline constexpr const char rf_dbm[] = "rf_dbm";
inline constexpr const char audio_level[] = "audio_level";
inline constexpr const char audio_raw[] = "audio_raw";
inline constexpr const char battery[] = "battery";
inline constexpr const char battery_runtime[] = "battery_runtime";
inline constexpr const char battery_type[] = "battery_type";
inline constexpr const char q_level[] = "q_level";
inline constexpr const char antenna[] = "antenna";
inline constexpr const char interference[] = "interference";
inline constexpr const char showlink[] = "showlink";
inline constexpr const char iem[] = "iem";
inline constexpr const char on_air[] = "on_air";
inline constexpr const char tx[] = "tx";
inline constexpr const char tx_power[] = "tx_power";
inline constexpr const char squelch[] = "squelch";
inline constexpr const char warnings[] = "warnings";
inline constexpr const char charge_percent[] = "charge_percent";
inline constexpr const char charge_status[] = "charge_status";
inline constexpr const char detected[] = "detected";
inline constexpr const char time_to_full[] = "time_to_full";

inline constexpr const char rf[] = "rf";
inline constexpr const char tv_occupied[] = "tv_occupied";
inline constexpr const char tv_channel[] = "tv_channel";
inline constexpr const char kind[] = "kind";
inline constexpr const char flags[] = "flags";
inline constexpr const char last_seen[] = "last_seen";
}  // namespace key

// The "not available" marker of battery, battery_runtime and q_level.
inline constexpr const char NA[] = "N/A";

// A meter or count as the gear gives it: not carried, null, the "N/A" marker, or a number
// (whole numbers stay whole on the wire).
class Num {
 public:
  Num() = default;
  Num(int v) : is_(Is::whole), whole_(v) {}
  Num(long long v) : is_(Is::whole), whole_(v) {}
  static Num real(double v);
  static Num null();
  static Num na();

  bool carried() const { return is_ != Is::absent; }
  bool is_number() const { return is_ == Is::whole || is_ == Is::real; }
  std::optional<double> number() const;
  Json json() const;
  bool operator==(const Num&) const = default;

 private:
  enum class Is : std::uint8_t { absent, null, na, whole, real };
  Is is_ = Is::absent;
  long long whole_ = 0;
  double real_ = 0;
};

// One channel; an unset member is not carried.
struct ChannelRecord {
  std::optional<std::string> name, frequency;
  std::optional<bool> online;
  Num rf_level, rf_dbm, audio_level;
  std::optional<bool> audio_raw;
  Num battery, battery_runtime;
  std::optional<std::string> battery_type;
  Num q_level;
  std::optional<std::string> antenna;
  std::optional<bool> interference;
  Num showlink;
  std::optional<bool> iem, on_air, tx;
  std::optional<std::string> tx_power, squelch;
  std::optional<Json> warnings;  // as the device sent it
  Num charge_percent;
  std::optional<std::string> charge_status, detected;
  Num time_to_full;
  // The backend's private working values (keys beginning with "_"), written last.
  Json extra;

  bool is_online() const { return online.value_or(false); }
  // A charger bay carries its charge.
  bool is_bay() const { return charge_status.has_value() || charge_percent.carried(); }
};

// The channel record's members, in the order of its key table.
enum class Field : std::uint8_t {
  name,
  frequency,
  online,
  rf_level,
  rf_dbm,
  audio_level,
  audio_raw,
  battery,
  battery_runtime,
  battery_type,
  q_level,
  antenna,
  interference,
  showlink,
  iem,
  on_air,
  tx,
  tx_power,
  squelch,
  warnings,
  charge_percent,
  charge_status,
  detected,
  time_to_full,
};

// The order a producer writes its members in: each backend keeps the key order its records
// have always had on the wire; members it does not list follow in table order.
using Layout = std::span<const Field>;

Json to_json(const ChannelRecord& rec, Layout layout = {});

// One device; channels in report order under their number as text.
struct DeviceRecord {
  std::string ip, model, device_id;
  std::optional<std::string> cid, serial, vendor;
  bool online = false;
  std::vector<std::pair<std::string, ChannelRecord>> channels;
};

// {ip, model, device_id, cid, serial, vendor, online, channels}, the unset optional ones left out.
Json to_json(const DeviceRecord& dev, Layout layout = {});

// The meter row of a channel, as meter_row gives it for the channel's JSON: no JSON is built.
Json meter_row(const ChannelRecord& ch);

// The device answers, or any of its channels is online.
bool _dev_online(const Json& dev);
bool _dev_online(const DeviceRecord& dev);
// The card kind of a device's channels: what the device's model and name say, read once for
// all its channels.
class DeviceKind {
 public:
  explicit DeviceKind(const Json& dev);
  explicit DeviceKind(const DeviceRecord& dev);
  // "iem", "charger" or "mic".
  std::string_view of(const Json& ch) const;
  std::string_view of(const ChannelRecord& ch) const;

 private:
  DeviceKind(const std::string& model, const std::string& device_id);
  std::string_view of(bool iem, bool bay) const;
  std::string_view by_model_;  // "iem", "charger" or empty
};

// "iem", "charger" or "mic".
std::string_view card_kind(const Json& dev, const Json& ch);
std::string_view card_kind(const DeviceRecord& dev, const ChannelRecord& ch);
// Audio level in dBFS rounded to one decimal, or nullopt (raw meters, missing level).
std::optional<double> audio_dbfs(const Json& ch);
// A number from a record field; nullopt for "N/A", null, bools, a missing key.
std::optional<double> number_field(const Json& rec, const char* key);
// "542.900 MHz" from kHz; "---.--- MHz" for 0 or less.
std::string khz_text(long long khz);
// "{ip}:{chn}".
std::string channel_key(const std::string& ip, const std::string& chn);

}  // namespace tess::backends
