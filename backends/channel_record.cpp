#include "backends/channel_record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "backends/text_util.h"

namespace tess::backends {
namespace {

std::string text_field(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

bool _dev_online(const Json& dev) {
  if (true_field(dev, "online")) return true;
  auto chans = dev.find("channels");
  if (chans == dev.end() || !chans->is_object()) return false;
  for (const auto& [k, ch] : chans->items())
    if (ch.is_object() && true_field(ch, "online")) return true;
  return false;
}

std::string card_kind(const Json& dev, const Json& ch) {
  const std::string model = upper(text_field(dev, "model"));
  if (true_field(ch, "iem") || contains_any(model, {"ADTQ", "ADTD", "P10T", "P10R", "PSM", "IEM"})) return "iem";
  const bool bay = ch.contains("charge_status") || ch.contains("charge_percent");
  const std::string both = upper(text_field(dev, "model") + " " + text_field(dev, "device_id"));
  if (bay || contains_any(both, {"SBC", "SBRC", "CHARGER"})) return "charger";
  return "mic";
}

std::optional<double> number_field(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> audio_dbfs(const Json& ch) {
  if (true_field(ch, "audio_raw")) return std::nullopt;
  auto level = number_field(ch, "audio_level");
  if (!level) return std::nullopt;
  return std::round((*level / 2.0 - 50.0) * 10.0) / 10.0;
}

std::string channel_key(const std::string& ip, const std::string& chn) {
  return ip + ":" + chn;
}

std::string khz_text(long long khz) {
  if (khz <= 0) return "---.--- MHz";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%03lld MHz", khz / 1000, khz % 1000);
  return buf;
}

}  // namespace tess::backends
