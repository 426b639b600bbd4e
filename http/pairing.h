// The phone pairing token and the approval handshake that gives an integration a token of
// its own, limited to named scopes. All pairing state and apps.json live under STORE_LOCK.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "http/route_table.h"

namespace tess::http {

inline constexpr double PAIR_TTL = 60.0;
inline constexpr double PAIR_COOLDOWN = 300.0;
// Shortest time between two pairing requests from one address.
inline constexpr double PAIR_REQUEST_GAP = 10.0;
inline constexpr const char* APP_SCOPES[] = {"identify", "linecheck", "labels"};
// A request asking for this (and only this) is a phone pairing without a camera: the same
// handshake, and the approval hands over the phone token the QR code carries.
inline constexpr std::string_view PHONE_SCOPE = "phone";

// Loads remote_token.json, or makes a new token when it holds none. A new token is kept
// in memory until store_new_remote_token(), which start-up calls once the port is bound:
// a second copy that cannot bind writes nothing.
void load_remote_token();
// Writes a token that load_remote_token() made (once); a failure is logged.
void store_new_remote_token();
// The pairing token (empty before load_remote_token).
const std::string& remote_token();

// Scope name → the POST paths it opens.
bool scope_covers(std::string_view scope, std::string_view path);
// Known scopes named in a comma-separated text, in APP_SCOPES order.
Json _scopes(std::string_view text);

// The stored app (its apps.json entry with "id" added) whose token is k, if any.
std::optional<Json> _app_for_token(std::string_view k);

// Status code and body of the pairing routes.
// from: where the operator is told the request came from (empty: the address).
std::pair<int, Json> pair_request(const std::string& ip, std::string_view name, std::string_view code,
                                  std::string_view nonce, std::string_view scopes, std::string from = "");
bool pair_decide(std::string_view id, bool ok);
Json pair_poll(std::string_view id, std::string_view nonce);
bool pair_revoke(std::string_view id);

// The open request as the host screen shows it, or null.
Json pair_pending_view();
// [{"id", "name", "ip", "scopes"}] in stored order.
Json paired_apps();

// The display label that /hello reports; the host-preferences module installs its own.
void set_host_label_source(std::function<std::string()> label);
std::string hello_host_label();

void register_pairing_routes(RouteTable& routes);

// Tests: the clock behind expiry and cool-down, and a fresh state.
void set_pair_clock_for_tests(double (*now)());
void reset_pairing_for_tests();

}  // namespace tess::http
