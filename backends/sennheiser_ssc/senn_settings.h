// The user's SSC settings ("sennheiser.json"), building the backend from them, and the
// reconnect that swaps the running backend for a new one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::backends::sennheiser_ssc {

class SennheiserClient;

inline constexpr const char* SENN_FILE = "sennheiser.json";
inline constexpr size_t SENN_IPS_MAX = 32;
inline constexpr size_t SENN_USER_MAX = 40;
inline constexpr size_t SENN_PASS_MAX = 80;

struct SennCfg {
  std::vector<std::string> ips;
  std::string v2_user = "api";
  std::string v2_pass;
  // Address -> the key pin learned on its first confirmed use.
  std::map<std::string, std::string> pins;
};

// An array of texts, or one text split at commas and white space: trimmed, empties dropped,
// at most SENN_IPS_MAX. Anything else gives nothing.
std::vector<std::string> parse_ips(const Json& value);
// The first n characters (code points) of a UTF-8 text.
std::string cut_chars(const std::string& s, size_t n);

// Defaults when the file is missing or unreadable; the limits applied.
SennCfg load_senn_cfg();
// Written readable by the owner only: the password must stay readable to be sent.
void save_senn_cfg(const SennCfg& cfg);
// The settings file's object for a config (what save writes).
Json senn_cfg_json(const SennCfg& cfg);

// Built from the settings (plus SENNHEISER_IPS); null, with the "[live]" line, when it fails.
std::shared_ptr<SennheiserClient> _new_senn_backend(const SennCfg& cfg);
// Swaps the live set's "Sennheiser" backend for one built from the saved settings and starts
// it; true when a backend was built, and when no live set exists (nothing to do).
bool reinit_sennheiser();
// The running SSC backend of the live set, if any.
std::shared_ptr<SennheiserClient> running_senn_backend();

// The diagnostic probe of one receiver over SSC v2; never fails.
// port 0: the SSC v2 port of the environment. pin: the receiver's key pin; empty user: no
// credentials. Anything in a body that carries the credentials is blanked.
Json sscv2_diag(const std::string& ip, const std::string& user, const std::string& password, int port = 0,
                const std::string& pin = "");
extern const std::vector<std::string> SSCV2_DIAG_PATHS;

}  // namespace tess::backends::sennheiser_ssc
