// The "site" setting: which broker, which site, this station's name, the login. Kept in
// "site.json", a secret file (owner-only, like the gear passwords): it holds the password.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.h"

namespace tess::site {

struct SiteSettings {
  bool enabled = false;
  std::string broker;  // "mqtts://host:8883", "host:port" or "host"
  std::string site = "site";
  std::string station;  // empty: the host name
  std::string username;
  std::string password;
  bool tls = true;
  std::string ca_file;  // the broker's CA (PEM); empty: the system's CA store
  std::string cert_file, key_file;
  // Other stages' alarms in this station's alert bar.
  bool show_other_alarms = false;
};

struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = true;
};
// Host and port of the broker setting; nullopt when it names none. "mqtt://" is plain MQTT
// only when tls is off in the setting too; an unencrypted link is never a default.
std::optional<BrokerAddress> broker_address(const SiteSettings& s);

// From the file's JSON: known keys of the right type, defaults for the rest.
SiteSettings settings_from_json(const Json& j);
// The whole record, password included: for the file only.
Json settings_file_json(const SiteSettings& s);
// What the page sees: no password, only whether one is set.
Json settings_public_json(const SiteSettings& s);
// A change from the page over the current settings; an absent password keeps the old one.
SiteSettings apply_change(SiteSettings cur, const Json& change);

inline constexpr const char* SITE_FILE = "site.json";

}  // namespace tess::site
