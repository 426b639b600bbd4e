#include "http/pairing.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/text.h"
#include "http/crypto.h"

namespace tess::http {
namespace {

constexpr const char* TOKEN_FILE = "remote_token.json";
constexpr const char* APPS_FILE = "apps.json";

std::string REMOTE_TOKEN;
bool TOKEN_UNSTORED = false;

double (*CLOCK)() = core::wall_seconds;

struct PendingRequest {
  std::string id, name, ip, code, nonce_hash, state;
  std::string from;  // what the operator is shown as the requester's place
  double expires = 0;
  std::optional<std::string> token;
  std::string app_id;
  Json scopes = Json::array();
  // A phone without a camera: approval hands it the phone token, no app is stored.
  bool phone = false;
};

std::optional<PendingRequest> PENDING GUARDED_BY(STORE_LOCK);
// After a denial (or a request left to expire), until when the address may not ask again.
std::map<std::string, double> COOLDOWN GUARDED_BY(STORE_LOCK);
// Requester address → time of its last request that was looked at.
std::map<std::string, double> LAST_ASKED GUARDED_BY(STORE_LOCK);

std::function<std::string()> HOST_LABEL;

// What the host's status shows of PENDING, copied whenever it changes: the status build must
// not wait for STORE_LOCK, which a settings write holds while it writes its file.
Mutex VIEW_MUTEX;
std::optional<PendingRequest> VIEW GUARDED_BY(VIEW_MUTEX);

// Declared after the STORE_LOCK hold, so the copy is made before that lock is let go.
struct PublishOnExit {
  ~PublishOnExit() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock hold(VIEW_MUTEX);
    VIEW = PENDING;
  }
};

std::string computer_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The stored apps, keeping only well-formed entries; a missing or bad file is empty.
Json load_apps() {
  Json out = Json::object();
  auto file = settings::load(APPS_FILE);
  if (!file || !file->is_object()) return out;
  for (auto& [id, app] : file->items())
    if (app.is_object() && app.contains("hash") && app["hash"].is_string()) out[id] = app;
  return out;
}

void remove_app(const std::string& id) REQUIRES(STORE_LOCK) {
  Json apps = load_apps();
  if (!apps.contains(id)) return;
  apps.erase(id);
  settings::save(APPS_FILE, apps, settings::FileMode::secret);
}

bool four_digits(std::string_view code) {
  if (code.size() != 4) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string clean_name(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
              c == '.' || c == '-';
    if (ok) kept.push_back(c);
  }
  size_t b = kept.find_first_not_of(' ');
  if (b == std::string::npos) return "An app";
  kept = kept.substr(b, kept.find_last_not_of(' ') - b + 1);
  if (kept.size() > 32) kept.resize(32);
  return kept;
}

std::string trim_lower(std::string_view s) {
  return core::lower(core::trim(s));
}

}  // namespace

void load_remote_token() {
  auto file = settings::load(TOKEN_FILE);
  if (file && file->is_object()) {
    std::string t = settings::get_string(*file, "token", "");
    if (t.size() >= 16) {
      REMOTE_TOKEN = t;
      return;
    }
  }
  REMOTE_TOKEN = base64url(secure_random_bytes(18));
  TOKEN_UNSTORED = true;
}

void store_new_remote_token() {
  if (!TOKEN_UNSTORED) return;
  TOKEN_UNSTORED = false;
  try {
    core::create_data_dir(core::data_dir());
    settings::write_direct(TOKEN_FILE, Json{{"token", REMOTE_TOKEN}}, settings::FileMode::secret);
  } catch (...) {
    dbg("pairing token store");
  }
}

const std::string& remote_token() {
  return REMOTE_TOKEN;
}

bool scope_covers(std::string_view scope, std::string_view path) {
  if (scope == "identify") return path == "/identify";
  if (scope == "linecheck") return path == "/linecheck/start" || path == "/linecheck/stop";
  if (scope == "labels") return path == "/label";
  return false;
}

Json _scopes(std::string_view text) {
  std::vector<std::string> asked;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    asked.push_back(trim_lower(text.substr(start, comma - start)));
    start = comma + 1;
  }
  Json out = Json::array();
  for (const char* s : APP_SCOPES)
    if (std::find(asked.begin(), asked.end(), s) != asked.end()) out.push_back(s);
  return out;
}

std::optional<Json> _app_for_token(std::string_view k) {
  if (k.empty()) return std::nullopt;
  std::string h = sha256_hex(k);
  // No STORE_LOCK: apps.json is only ever replaced whole, and every phone request asks.
  Json apps = load_apps();
  std::optional<Json> found;
  for (auto& [id, app] : apps.items()) {
    if (equal_ct(h, app["hash"].get<std::string>())) {
      found = app;
      (*found)["id"] = id;
    }
  }
  return found;
}

std::pair<int, Json> pair_request(const std::string& ip, std::string_view name, std::string_view code,
                                  std::string_view nonce, std::string_view scopes, std::string from) {
  std::string clean = clean_name(name);
  if (from.empty()) from = ip;
  if (!four_digits(code) || nonce.size() < 16 || nonce.size() > 128)
    return {400, Json{{"ok", 0}, {"error", "need a 4-digit code and a nonce"}}};
  RecursiveLock hold(STORE_LOCK);
  PublishOnExit publish;
  double now = CLOCK();
  std::erase_if(COOLDOWN, [now](const auto& e) { return e.second <= now; });
  // A request left to expire holds the slot no longer than once: its address waits a while,
  // so re-asking cannot keep the one slot for ever.
  if (PENDING && PENDING->state == "pending" && PENDING->expires <= now) {
    COOLDOWN[PENDING->ip] = PENDING->expires + PAIR_TTL;
    PENDING.reset();
  }
  std::erase_if(LAST_ASKED, [now](const auto& e) { return e.second + PAIR_REQUEST_GAP <= now; });
  // The cool-down is the address's: a name is anybody's to give.
  if (COOLDOWN.count(ip)) return {429, Json{{"ok", 0}, {"error", "denied recently - try again in a few minutes"}}};
  if (LAST_ASKED.count(ip)) return {429, Json{{"ok", 0}, {"error", "asked too often - try again in a few seconds"}}};
  LAST_ASKED[ip] = now;
  if (PENDING && PENDING->expires > now) {
    // An approval waits for its app to collect it; a waiting request yields only to a new
    // one from the same address (the same app starting over).
    if (PENDING->state == "approved" || (PENDING->state == "pending" && PENDING->ip != ip))
      return {409, Json{{"ok", 0}, {"error", "another request is waiting for approval"}}};
  }
  // An approved token that was never collected is held by nobody: its app goes too.
  if (PENDING && PENDING->state == "approved" && PENDING->token) remove_app(PENDING->app_id);
  PendingRequest p;
  // Asking again from the same address does not make the request younger.
  p.expires = now + PAIR_TTL;
  if (PENDING && PENDING->state == "pending" && PENDING->ip == ip) p.expires = PENDING->expires;
  p.from = std::string(from);
  p.id = hex(secure_random_bytes(8));
  p.name = clean;
  p.ip = ip;
  p.code = std::string(code);
  p.nonce_hash = sha256_hex(nonce);
  p.state = "pending";
  p.phone = scopes == PHONE_SCOPE;
  p.scopes = p.phone ? Json::array() : _scopes(scopes);
  PENDING = p;
  return {200, Json{{"ok", 1}, {"id", p.id}, {"expires_in", static_cast<int>(PAIR_TTL)}}};
}

bool pair_decide(std::string_view id, bool ok) {
  RecursiveLock hold(STORE_LOCK);
  PublishOnExit publish;
  double now = CLOCK();
  if (!PENDING || PENDING->id != id || PENDING->state != "pending" || PENDING->expires <= now) return false;
  if (ok && PENDING->phone) {
    if (REMOTE_TOKEN.empty()) return false;  // nothing to hand over before start-up made it
    PENDING->state = "approved";
    PENDING->token = REMOTE_TOKEN;
    PENDING->expires = now + PAIR_TTL;
  } else if (ok) {
    std::string token = base64url(secure_random_bytes(24));
    std::string app_id = hex(secure_random_bytes(6));
    Json apps = load_apps();
    apps[app_id] = Json{{"name", PENDING->name},
                        {"ip", PENDING->ip},
                        {"created", now},
                        {"hash", sha256_hex(token)},
                        {"scopes", PENDING->scopes}};
    settings::save(APPS_FILE, apps, settings::FileMode::secret);
    PENDING->state = "approved";
    PENDING->token = token;
    PENDING->app_id = app_id;
    PENDING->expires = now + PAIR_TTL;
  } else {
    PENDING->state = "denied";
    COOLDOWN[PENDING->ip] = now + PAIR_COOLDOWN;
  }
  return true;
}

Json pair_poll(std::string_view id, std::string_view nonce) {
  RecursiveLock hold(STORE_LOCK);
  PublishOnExit publish;
  if (!PENDING || PENDING->id != id || !equal_ct(sha256_hex(nonce), PENDING->nonce_hash))
    return Json{{"state", "unknown"}};
  double now = CLOCK();
  if ((PENDING->state == "pending" || PENDING->state == "approved") && PENDING->expires <= now) {
    if (PENDING->state == "approved")
      remove_app(PENDING->app_id);
    else
      COOLDOWN[PENDING->ip] = PENDING->expires + PAIR_TTL;
    PENDING->state = "expired";
    PENDING->token.reset();
  }
  Json out{{"state", PENDING->state}};
  if (PENDING->state == "approved" && PENDING->token) {
    out["token"] = *PENDING->token;
    out["scopes"] = PENDING->scopes;
    if (PENDING->phone) out["phone"] = 1;
    PENDING.reset();
  } else if (PENDING->state == "denied" || PENDING->state == "expired") {
    PENDING.reset();
  }
  return out;
}

bool pair_revoke(std::string_view id) {
  RecursiveLock hold(STORE_LOCK);
  remove_app(std::string(id));
  return true;
}

Json pair_pending_view() {
  MutexLock hold(VIEW_MUTEX);
  if (!VIEW || VIEW->state != "pending" || VIEW->expires <= CLOCK()) return nullptr;
  Json view{{"id", VIEW->id}, {"name", VIEW->name}, {"ip", VIEW->ip}, {"code", VIEW->code}, {"scopes", VIEW->scopes}};
  if (VIEW->from != VIEW->ip) view["from"] = VIEW->from;
  if (VIEW->phone) view["phone"] = true;
  return view;
}

Json paired_apps() {
  Json apps = load_apps();
  Json out = Json::array();
  for (auto& [id, app] : apps.items()) {
    Json scopes = app.contains("scopes") && app["scopes"].is_array() ? app["scopes"] : Json::array();
    out.push_back(Json{{"id", id},
                       {"name", settings::get_string(app, "name", "")},
                       {"ip", settings::get_string(app, "ip", "")},
                       {"scopes", scopes}});
  }
  return out;
}

void set_host_label_source(std::function<std::string()> label) {
  HOST_LABEL = std::move(label);
}

std::string hello_host_label() {
  if (HOST_LABEL) return HOST_LABEL();
  return computer_name();
}

void set_pair_clock_for_tests(double (*now)()) {
  CLOCK = now ? now : core::wall_seconds;
}

void reset_pairing_for_tests() {
  RecursiveLock hold(STORE_LOCK);
  PublishOnExit publish;
  PENDING.reset();
  COOLDOWN.clear();
  LAST_ASKED.clear();
  REMOTE_TOKEN.clear();
  TOKEN_UNSTORED = false;
  CLOCK = core::wall_seconds;
}

}  // namespace tess::http
