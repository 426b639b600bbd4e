/*
 * Loads and saves the SSC settings, builds the client from them, and probes a single receiver for
 * a diagnostic report. load_senn_cfg applies the limits and feeds _new_senn_backend, which adds
 * addresses from the environment and gives the client a callback that writes learned pins back to
 * the same file. reinit_sennheiser runs that chain again and puts the result into the live set.
 * sscv2_diag stands apart: it opens its own session and uses neither the saved settings nor the
 * running client.
 */
#include "backends/sennheiser_ssc/senn_settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backends/live_set.h"
#include "backends/sennheiser_ssc/sennheiser_client.h"
#include "backends/sennheiser_ssc/sscv2_session.h"
#include "backends/text_util.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "platform/utf8.h"

namespace tess::backends::sennheiser_ssc {
namespace {

std::vector<std::string> split_text(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The added comma flushes the last word, so the loop needs no extra step at its end.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// A key of the wrong type gives the fallback instead of an exception, so one bad entry does not
// lose the rest of the file.
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::vector<std::string> parse_ips(const Json& value) {
  std::vector<std::string> out;
  std::vector<std::string> items;
  if (value.is_string()) {
    items = split_text(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (v.is_string()) items.push_back(v.get<std::string>());
  }
  for (auto& i : items) {
    std::string t = trim(i);
    if (t.empty()) continue;
    // Counted after empties are dropped, so blank entries do not use up the limit. Duplicates do
    // count.
    if (out.size() >= SENN_IPS_MAX) break;
    out.push_back(std::move(t));
  }
  return out;
}

std::string cut_chars(const std::string& s, size_t n) {
  const std::string clean = utf8_drop_invalid(s);
  size_t i = 0, count = 0;
  while (i < clean.size() && count < n) {
    // The step is at least one byte, so the loop moves on even where no sequence length is
    // reported.
    i += std::max<size_t>(1, utf8_sequence_at(clean, i));
    ++count;
  }
  return clean.substr(0, i);
}

SennCfg load_senn_cfg() {
  SennCfg cfg;
  auto doc = settings::load(SENN_FILE);
  if (!doc || !doc->is_object()) return cfg;
  if (auto it = doc->find("ips"); it != doc->end()) cfg.ips = parse_ips(*it);
  const std::string user = cut_chars(text_or(*doc, "v2_user", ""), SENN_USER_MAX);
  // An empty user keeps the default "api", whereas an empty password is stored as it is.
  if (!user.empty()) cfg.v2_user = user;
  cfg.v2_pass = cut_chars(text_or(*doc, "v2_pass", ""), SENN_PASS_MAX);
  // Pins that are not text or have 100 bytes or more are skipped, and at most 32 * 4 = 128 are
  // kept.
  if (auto it = doc->find("pins"); it != doc->end() && it->is_object())
    for (const auto& [ip, pin] : it->items())
      if (pin.is_string() && pin.get<std::string>().size() < 100 && cfg.pins.size() < SENN_IPS_MAX * 4)
        cfg.pins[ip] = pin.get<std::string>();
  return cfg;
}

Json senn_cfg_json(const SennCfg& cfg) {
  Json doc{{"ips", Json(cfg.ips)}, {"v2_user", cfg.v2_user}, {"v2_pass", cfg.v2_pass}};
  if (!cfg.pins.empty()) doc["pins"] = Json(cfg.pins);
  return doc;
}

void save_senn_cfg(const SennCfg& cfg) {
  settings::save(SENN_FILE, senn_cfg_json(cfg), settings::FileMode::secret);
}

std::shared_ptr<SennheiserClient> _new_senn_backend(const SennCfg& cfg) {
  try {
    std::vector<std::string> ips = cfg.ips;
    // These addresses join the saved ones for this client and are not written to the file. The
    // pieces need no trimming here, because allowed_addresses trims them and drops bad or repeated
    // ones.
    if (const char* e = std::getenv("SENNHEISER_IPS")) {
      std::stringstream items(e);
      std::string item;
      while (std::getline(items, item, ',')) ips.push_back(item);
    }
    auto client = std::make_shared<SennheiserClient>(allowed_addresses(ips), cfg.v2_user, cfg.v2_pass);
    // Reads the file again under the lock instead of saving the captured config, so settings
    // changed since the client was built are kept.
    client->set_pins(cfg.pins, [](const std::string& ip, const std::string& pin) {
      _locked([&] {
        SennCfg now = load_senn_cfg();
        now.pins[ip] = pin;
        save_senn_cfg(now);
      });
    });
    return client;
  } catch (const std::exception& e) {
    std::cout << "[live] Sennheiser SSC backend unavailable (" << log_safe(e.what()) << ")" << std::endl;
    return nullptr;
  }
}

std::shared_ptr<SennheiserClient> running_senn_backend() {
  auto live = live_set_if_built();
  if (!live) return nullptr;
  for (const auto& b : *live->backends())
    if (auto s = std::dynamic_pointer_cast<SennheiserClient>(b)) return s;
  return nullptr;
}

bool reinit_sennheiser() {
  auto live = live_set_if_built();
  if (!live) return true;
  // With gear backends switched off, fresh is null: the swap still takes place and the result is
  // false.
  auto fresh = gear_backends_enabled() ? _new_senn_backend(load_senn_cfg()) : nullptr;
  live->replace_backend("Sennheiser", fresh);
  if (fresh) fresh->start_polling();
  return fresh != nullptr;
}

const std::vector<std::string> SSCV2_DIAG_PATHS = {
    "/api/device/identity",
    "/api/device/state",
    "/api/ssc/schema",
    "/api/channel/0",
    "/api/channel/0/level",
    "/api/channel/0/signalStrengthIndicator",
    "/api/channel/0/signalQualityIndicator",
    "/api/channel/0/warnings",
    "/api/channel/0/mute",
    "/api/transmitters/0",
    "/api/transmitters/0/battery",
    "/api/transmitters/0/mute",
    "/api/rf/channels/0",
    "/api/channel/1",
    "/api/channel/1/level",
    "/api/transmitters/1/battery",
    "/api/rf/channels/1",
};

namespace {
// A hostile receiver may echo what it was sent; the report never carries it.
std::string blank_secrets(std::string body, const std::string& user, const std::string& password) {
  // An empty password is found at position 0 of any body, so replacing it would have no end.
  if (password.empty()) return body;
  // Base64 turns each started group of 3 bytes into 4 characters. A user of 3 and a password of 4
  // make a pair of 8 with the colon: (3 + 4 + 3) / 3 = 3 groups, 12 characters, plus one for the
  // NUL that EVP_EncodeBlock writes.
  std::string basic(4 * ((user.size() + password.size() + 3) / 3) + 1, '\0');
  const std::string pair = user + ":" + password;
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(basic.data()), reinterpret_cast<const unsigned char*>(pair.data()),
                  static_cast<int>(pair.size()));
  basic.resize(std::strlen(basic.c_str()));
  for (const std::string& secret : {basic, password})
    for (size_t at; (at = body.find(secret)) != std::string::npos;) body.replace(at, secret.size(), "[hidden]");
  return body;
}
}  // namespace

Json sscv2_diag(const std::string& ip, const std::string& user, const std::string& password, int port,
                const std::string& pin) {
  Json report{{"ip", ip}, {"tls", nullptr}, {"results", Json::array()}};
  try {
    const SscOptions& o = env_options();
    // Without a user the password is left out as well.
    SscV2Session s(ip, port > 0 ? port : o.v2_port, user, user.empty() ? "" : password, 5.0, o.v2_body_max);
    s.set_pin(pin);
    bool tls_known = false;
    for (const auto& path : SSCV2_DIAG_PATHS) {
      try {
        const HttpsReply r = s.get(path);
        if (!tls_known && !s.tls_version().empty()) {
          report["tls"] = s.tls_version();
          tls_known = true;
        }
        // Secrets are blanked before the cut to 600 characters; the other way round, a secret
        // split by the cut would no longer match and its first part would stay.
        report["results"].push_back(Json{
            {"path", path}, {"status", r.status}, {"body", cut_chars(blank_secrets(r.body, user, password), 600)}});
      } catch (const std::exception& e) {
        report["results"].push_back(Json{{"path", path}, {"error", cut_chars(e.what(), 140)}});
        // A failed path becomes an entry of its own, and closing keeps the next path from going on
        // with a connection that broke midway.
        s.close();
      }
    }
  } catch (const std::exception& e) {
    // Reached when the setup fails, outside the per-path handling; results gathered so far are
    // carried over.
    report = Json{{"ip", ip}, {"error", cut_chars(e.what(), 200)}, {"results", report["results"]}};
  }
  return report;
}

}  // namespace tess::backends::sennheiser_ssc
