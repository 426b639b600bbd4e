/*
 * Turns typed channel and device records into the JSON of a status map, and answers the same
 * questions (online, card kind, levels) for the typed and the JSON form. to_json appends members
 * straight to the object's storage, which skips the search for an equal key, so each key may be
 * appended once at most. The card kind takes two steps: DeviceKind reads the device's texts, then
 * of() decides for a channel, so one DeviceKind can serve all channels of a device.
 */
#include "backends/channel_record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "backends/text_util.h"

namespace tess::backends {
namespace {

// A missing member, a value that is not text and a record that is no object all read as empty,
// since find() returns end() on a non-object.
std::string text_field(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stricter than truthy_field: the number 1 or the text "yes" is not true here, just the JSON
// boolean.
bool true_field(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

bool contains_any(const std::string& hay, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (hay.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

// A device counts as online through any online channel, even when its own flag is false. Channels
// that are no objects are skipped.
bool _dev_online(const Json& dev) {
  if (true_field(dev, key::online)) return true;
  auto chans = dev.find(key::channels);
  if (chans == dev.end() || !chans->is_object()) return false;
  for (const auto& [k, ch] : chans->items())
    if (ch.is_object() && true_field(ch, key::online)) return true;
  return false;
}

bool _dev_online(const DeviceRecord& dev) {
  return dev.online ||
         std::any_of(dev.channels.begin(), dev.channels.end(), [](const auto& c) { return c.second.is_online(); });
}

// The names match anywhere in the upper-cased text. In-ear names are looked for in the model
// alone, charger names in the device_id too; the blank between the two stops a match from forming
// across the joint.
DeviceKind::DeviceKind(const std::string& model, const std::string& device_id) {
  if (contains_any(upper(model), {"ADTQ", "ADTD", "P10T", "P10R", "PSM", "IEM"}))
    by_model_ = "iem";
  else if (contains_any(upper(model + " " + device_id), {"SBC", "SBRC", "CHARGER"}))
    by_model_ = "charger";
}

DeviceKind::DeviceKind(const Json& dev) : DeviceKind(text_field(dev, key::model), text_field(dev, key::device_id)) {}

DeviceKind::DeviceKind(const DeviceRecord& dev) : DeviceKind(dev.model, dev.device_id) {}

// An in-ear model wins over a bay; a bay over a charger's name.
std::string_view DeviceKind::of(bool iem, bool bay) const {
  if (iem || by_model_ == "iem") return "iem";
  if (bay || by_model_ == "charger") return "charger";
  return "mic";
}

std::string_view DeviceKind::of(const Json& ch) const {
  // One pass over the members; the status route asks this for every channel of every poll.
  bool iem = false, bay = false;
  if (ch.is_object())
    for (const auto& [k, v] : ch.get_ref<const Json::object_t&>()) {
      // For a bay the key's presence is enough, even with a null value, while iem has to be the
      // boolean true.
      if (k == std::string_view(key::iem))
        iem = v.is_boolean() && v.get<bool>();
      else if (k == std::string_view(key::charge_status) || k == std::string_view(key::charge_percent))
        bay = true;
    }
  return of(iem, bay);
}

std::string_view DeviceKind::of(const ChannelRecord& ch) const {
  return of(ch.iem.value_or(false), ch.is_bay());
}

std::string_view card_kind(const Json& dev, const Json& ch) {
  return DeviceKind(dev).of(ch);
}

std::string_view card_kind(const DeviceRecord& dev, const ChannelRecord& ch) {
  return DeviceKind(dev).of(ch);
}

std::optional<double> number_field(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> audio_dbfs(const Json& ch) {
  if (true_field(ch, key::audio_raw)) return std::nullopt;
  auto level = number_field(ch, key::audio_level);
  if (!level) return std::nullopt;
  // Rounds to one decimal: a level of 40.5 gives -29.75, times ten -297.5, rounded away from zero
  // to -298, so -29.8.
  return std::round((*level / 2.0 - 50.0) * 10.0) / 10.0;
}

Num Num::real(double v) {
  Num n;
  n.is_ = Is::real;
  n.real_ = v;
  return n;
}

Num Num::null() {
  Num n;
  n.is_ = Is::null;
  return n;
}

Num Num::na() {
  Num n;
  n.is_ = Is::na;
  return n;
}

// Null, N/A and a value that was not set have no number, so callers get nullopt and not a 0.
std::optional<double> Num::number() const {
  if (is_ == Is::whole) return static_cast<double>(whole_);
  if (is_ == Is::real) return real_;
  return std::nullopt;
}

Json Num::json() const {
  switch (is_) {
    case Is::whole:
      return whole_;
    case Is::real:
      return real_;
    case Is::na:
      return NA;
    // An unset value would come out as null here too, so put_num asks carried() first.
    default:
      return nullptr;
  }
}

namespace {

// Holds as long as time_to_full is the last Field; one added behind it would not be written unless
// a layout names it. The count must also fit the 32 bits of the mask in to_json.
constexpr int FIELD_COUNT = static_cast<int>(Field::time_to_full) + 1;

// A record's keys are distinct by construction: appended without a search for an equal one.
using Members = Json::object_t::Container;

// Goes to the plain container beneath the ordered map, whose own emplace would search the members
// for the key on each call.
Members& members_of(Json& object) {
  return static_cast<Members&>(object.get_ref<Json::object_t&>());
}

// What decides is whether a value is set, so false and an empty text are written.
template <class T>
void put_opt(Members& out, const char* k, const std::optional<T>& v) {
  if (v) out.emplace_back(k, *v);
}

void put_num(Members& out, const char* k, const Num& v) {
  if (v.carried()) out.emplace_back(k, v.json());
}

// A new Field needs its own case here, or it is silently left out of the JSON.
void put(Members& out, const ChannelRecord& r, Field f) {
  switch (f) {
    case Field::name:
      return put_opt(out, key::name, r.name);
    case Field::frequency:
      return put_opt(out, key::frequency, r.frequency);
    case Field::online:
      return put_opt(out, key::online, r.online);
    case Field::rf_level:
      return put_num(out, key::rf_level, r.rf_level);
    case Field::rf_dbm:
      return put_num(out, key::rf_dbm, r.rf_dbm);
    case Field::audio_level:
      return put_num(out, key::audio_level, r.audio_level);
    case Field::audio_raw:
      return put_opt(out, key::audio_raw, r.audio_raw);
    case Field::battery:
      return put_num(out, key::battery, r.battery);
    case Field::battery_runtime:
      return put_num(out, key::battery_runtime, r.battery_runtime);
    case Field::battery_type:
      return put_opt(out, key::battery_type, r.battery_type);
    case Field::q_level:
      return put_num(out, key::q_level, r.q_level);
    case Field::antenna:
      return put_opt(out, key::antenna, r.antenna);
    case Field::interference:
      return put_opt(out, key::interference, r.interference);
    case Field::showlink:
      return put_num(out, key::showlink, r.showlink);
    case Field::iem:
      return put_opt(out, key::iem, r.iem);
    case Field::on_air:
      return put_opt(out, key::on_air, r.on_air);
    case Field::tx:
      return put_opt(out, key::tx, r.tx);
    case Field::tx_power:
      return put_opt(out, key::tx_power, r.tx_power);
    case Field::squelch:
      return put_opt(out, key::squelch, r.squelch);
    case Field::warnings:
      return put_opt(out, key::warnings, r.warnings);
    case Field::charge_percent:
      return put_num(out, key::charge_percent, r.charge_percent);
    case Field::charge_status:
      return put_opt(out, key::charge_status, r.charge_status);
    case Field::detected:
      return put_opt(out, key::detected, r.detected);
    case Field::time_to_full:
      return put_num(out, key::time_to_full, r.time_to_full);
  }
}

}  // namespace

Json to_json(const ChannelRecord& rec, Layout layout) {
  Json out = Json::object();
  Members& m = members_of(out);
  m.reserve(16);
  // One bit per Field already handled. With the layout battery, online, battery, the third step
  // finds its bit set and is skipped, which keeps the appended keys distinct.
  std::uint32_t done = 0;
  for (Field f : layout) {
    const std::uint32_t bit = 1u << static_cast<int>(f);
    if (done & bit) continue;
    done |= bit;
    put(m, rec, f);
  }
  for (int i = 0; i < FIELD_COUNT; ++i)
    if (!(done & (1u << i))) put(m, rec, static_cast<Field>(i));
  // These keys are not known to be distinct from those above, so operator[] is used: an equal key
  // gets the new value in its old place.
  if (rec.extra.is_object())
    for (const auto& [k, v] : rec.extra.items()) out[k] = v;
  return out;
}

Json to_json(const DeviceRecord& dev, Layout layout) {
  Json chans = Json::object();
  // The layout orders the channel members; the device's own order is fixed below. A repeated
  // channel number would keep its first place and take the last record.
  for (const auto& [n, c] : dev.channels) chans[n] = to_json(c, layout);
  Json out = Json::object();
  Members& m = members_of(out);
  m.reserve(8);
  m.emplace_back(key::ip, dev.ip);
  m.emplace_back(key::model, dev.model);
  m.emplace_back(key::device_id, dev.device_id);
  put_opt(m, key::cid, dev.cid);
  put_opt(m, key::serial, dev.serial);
  put_opt(m, key::vendor, dev.vendor);
  m.emplace_back(key::online, dev.online);
  m.emplace_back(key::channels, std::move(chans));
  return out;
}

std::string channel_key(const std::string& ip, const std::string& chn) {
  return ip + ":" + chn;
}

// The remainder is padded to three digits: 507005 gives "507.005 MHz". Zero and negative values
// give the dashes, which also keeps a minus sign out of the remainder.
std::string khz_text(long long khz) {
  if (khz <= 0) return "---.--- MHz";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%03lld MHz", khz / 1000, khz % 1000);
  return buf;
}

// An online channel with audio 40, RF N/A and no rf_dbm gives [40, 0, null]: a missing dBm value
// stays null because 0 would read as a real level.
Json meter_row(const ChannelRecord& ch) {
  if (!ch.is_online()) return nullptr;
  auto number = [](const Num& v, Json otherwise) { return v.is_number() ? v.json() : otherwise; };
  return Json::array({number(ch.audio_level, 0), number(ch.rf_level, 0), number(ch.rf_dbm, nullptr)});
}

}  // namespace tess::backends
