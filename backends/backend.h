// The contract every receiver backend fulfils, and the shape of what it reports.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::backends {

// Status map: device address → device record; device records hold "channels", a map of
// channel number (text) → channel record. Both are JSON objects in report order.
using StatusMap = Json;

// The channels a sampler reads: device address → channel numbers (text).
using ChannelPick = std::map<std::string, std::vector<std::string>>;

// The picked part of a status map: picked devices with only their picked channels, in the
// map's order; what is not there is left out.
StatusMap pick_channels(StatusMap all, const ChannelPick& pick);

// Meter table: device address → channel number (text) → [audio_level, rf_level, rf_dbm] of each
// online channel, devices in the status map's order (one without an online channel stays, empty),
// so merging tables follows the same rule as merging status maps.
using MeterMap = Json;
// A channel record's meter row, or null when the channel is not online.
Json meter_row(const Json& ch);
MeterMap meter_rows(const StatusMap& all);
// A flag as the alert rules read it: true, a non-zero number, a non-empty text or container.
bool truthy_field(const Json& rec, const char* key);

class Backend {
 public:
  virtual ~Backend() = default;

  // A fresh copy of what the pollers last saw; never waits on the network.
  virtual StatusMap get_status() = 0;
  // get_status() cut to the picked channels. A sampler of a few channels calls it many times a
  // second; backends with large tables override it to copy only those.
  virtual StatusMap get_channels(const ChannelPick& pick) { return pick_channels(get_status(), pick); }
  // The meters of get_status(). Every phone polls them four times a second; backends with large
  // tables override it to read only those fields under their lock.
  virtual MeterMap get_meters() { return meter_rows(get_status()); }
  // How many devices get_status() holds.
  virtual std::size_t device_count() { return get_status().size(); }
  // Starts discovery and polling threads and returns at once.
  virtual void start_polling() {}
  virtual void stop_polling() {}
  // Flashes the identify indicator of the device, or of channel ch when given.
  virtual bool identify(const std::string& ip, std::optional<int> ch) = 0;

  // Name writing into the gear; only backends that offer it return true here.
  virtual bool offers_name_writing() const { return false; }
  virtual bool set_channel_name(const std::string& ip, int ch, const std::string& name) { return false; }

  // Retunes channel ch to hz (whole hertz) in the unit's own protocol. The answer says whether
  // the command went out; the caller reads the frequency back to know it took.
  enum class FreqWrite { sent, unsupported, failed };
  virtual FreqWrite set_frequency(const std::string& ip, int ch, long long hz) { return FreqWrite::unsupported; }
  // Why the unit turned down the last frequency sent to channel ch, once it has said so; for
  // protocols whose refusal arrives after the write (nullopt: none heard).
  virtual std::optional<std::string> frequency_refused(const std::string& ip, int ch) { return std::nullopt; }

  // The health entry, or nullopt when the backend has no health operation.
  virtual std::optional<Json> status() { return std::nullopt; }
  // The name of a backend without a health operation.
  virtual std::string fixed_name() const { return "backend"; }

  // Drops offline devices from the backend's own table (under its lock) and stores its cache;
  // nullopt when the backend keeps no device table.
  virtual std::optional<int> purge_offline() { return std::nullopt; }
};

}  // namespace tess::backends
