/*
 * Converts the site record between JSON and its struct, and reads a host, a port and a TLS choice
 * out of the broker text. A change from the page is laid over the file form and then read back by
 * settings_from_json, so it meets the same type checks and defaults as a stored record. The file
 * form is the public one with the password put back.
 */
#include "site/site_settings.h"

#include <nlohmann/json.hpp>

#include "core/settings_file.h"

namespace tess::site {

std::optional<BrokerAddress> broker_address(const SiteSettings& s) {
  std::string rest = s.broker;
  BrokerAddress a;
  a.tls = s.tls;
  if (rest.rfind("mqtts://", 0) == 0) {
    rest = rest.substr(8);
    a.tls = true;
  } else if (rest.rfind("mqtt://", 0) == 0) {
    rest = rest.substr(7);
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/ @") != std::string::npos) return std::nullopt;
  a.port = a.tls ? 8883 : 1883;
  // "[::1]:8883", "host:8883", "host".
  size_t colon = rest.rfind(':');
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = rest.substr(1, close - 1);
    // The colon found by rfind may lie inside the address, so it is looked for again right after
    // the bracket: in [::1]:8883 that is index 5.
    colon = rest.size() > close + 1 && rest[close + 1] == ':' ? close + 1 : std::string::npos;
  } else {
    a.host = rest.substr(0, colon);
  }
  if (colon != std::string::npos) {
    const std::string p = rest.substr(colon + 1);
    // Five digits at most keeps stoi from overflowing; 99999 passes here and fails the range check
    // below.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    a.port = std::stoi(p);
    if (a.port < 1 || a.port > 65535) return std::nullopt;
  }
  if (a.host.empty()) return std::nullopt;
  return a;
}

SiteSettings settings_from_json(const Json& j) {
  SiteSettings s;
  if (!j.is_object()) return s;
  s.enabled = settings::get_bool(j, "enabled", s.enabled);
  s.broker = settings::get_string(j, "broker", s.broker);
  s.site = settings::get_string(j, "site", s.site);
  s.station = settings::get_string(j, "station", s.station);
  s.username = settings::get_string(j, "username", s.username);
  s.password = settings::get_string(j, "password", s.password);
  s.tls = settings::get_bool(j, "tls", s.tls);
  s.ca_file = settings::get_string(j, "ca_file", s.ca_file);
  s.cert_file = settings::get_string(j, "cert_file", s.cert_file);
  s.key_file = settings::get_string(j, "key_file", s.key_file);
  s.show_other_alarms = settings::get_bool(j, "show_other_alarms", s.show_other_alarms);
  if (s.site.empty()) s.site = "site";
  return s;
}

Json settings_public_json(const SiteSettings& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["broker"] = s.broker;
  j["site"] = s.site;
  j["station"] = s.station;
  j["username"] = s.username;
  j["password_set"] = !s.password.empty();
  j["tls"] = s.tls;
  j["ca_file"] = s.ca_file;
  j["cert_file"] = s.cert_file;
  j["key_file"] = s.key_file;
  j["show_other_alarms"] = s.show_other_alarms;
  return j;
}

Json settings_file_json(const SiteSettings& s) {
  Json j = settings_public_json(s);
  j.erase("password_set");
  j["password"] = s.password;
  return j;
}

SiteSettings apply_change(SiteSettings cur, const Json& change) {
  // The file form holds each known key, which makes it the filter: unknown keys and values of
  // another JSON type are dropped.
  Json merged = settings_file_json(cur);
  if (change.is_object())
    for (const auto& [k, v] : change.items())
      if (merged.contains(k) && merged[k].type() == v.type()) merged[k] = v;
  return settings_from_json(merged);
}

}  // namespace tess::site
