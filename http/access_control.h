// Who a caller is and what it may do: the Host and Origin rules, the GET access classes,
// the POST permission table, and the request gate that applies them before any route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tess::http {

enum class PostClass { open, host, paired };
enum class GetClass { open, reader, paired, loopback };

struct PostRule {
  std::string_view path;
  PostClass cls;
};

// What a non-host caller gets from a loopback-only GET route: status and body (an empty
// body means a bare status).
struct GetRule {
  std::string_view path;
  GetClass cls;
  int refusal_code = 403;
  std::string_view refusal_body = {};
  std::string_view refusal_ctype = "application/json";
};

// Every POST route the server handles, including those whose module comes later.
extern const PostRule POST_PERM[69];
// Every GET route of the index.
extern const GetRule GET_ACCESS[44];

// A path not in POST_PERM is "host".
PostClass post_class(std::string_view path);
// nullopt for a path that is no GET route (it answers 404).
const GetRule* get_rule(std::string_view path);

// The host part of a Host header or of an origin's authority: bracketed IPv6 literal, or
// the text before the last ":", trimmed and lower-cased.
std::string _host_part(std::string_view text);
bool is_ip_literal(std::string_view host);
// Loopback, private or link-local address literal (any range not globally reachable).
bool is_local_address(std::string_view host);

bool _host_ok(std::string_view host_header);
bool _origin_ok(std::string_view origin, std::string_view host_header);
bool _host_ok(const Request& r);
bool _origin_ok(const Request& r);

// "null" or a file origin without host: a local HTML file or a sandboxed frame. Any web
// page can produce one, so it never carries the host's trust.
bool _local_page_origin(std::string_view origin);
// "localhost" or a loopback address literal (127.0.0.0/8, ::1).
bool is_loopback_name(std::string_view host);

// How far a request that passed the Host and Origin rules is trusted:
// - host: from a loopback address, with a Host that names this host (a loopback name or
//   the address the connection came in on) and no Origin or an Origin of that very origin,
//   our port included;
// - local_page: from a loopback address with a local-page origin: reads the reader routes
//   without the host's keys, otherwise judged like lan;
// - lan: everybody else, judged by the token in k alone.
enum class Trust { host, local_page, lan };
Trust trust_of(const Request& r);

// The host itself (Trust::host).
bool _host(const Request& r);
bool _token_ok(std::string_view k);
bool _paired(const Request& r);
bool _app_token_ok(std::string_view k);
bool _reader_ok(const Request& r);
bool _app_write_ok(std::string_view path, std::string_view k);
bool _post_allowed(std::string_view path, std::string_view ip, std::string_view k);

inline constexpr const char* HOST_ONLY_ERROR = "Only on the Tessarine computer";
inline constexpr const char* PAIR_ERROR = "Pair with the QR code to make changes";

// The monitor-only lock (kept by show/monitor_lock): while on, a caller other than the host
// may POST only the routes that look, identify or talk (MONITOR_ALLOWED); every other POST
// answers 403 with MONITOR_ONLY_ERROR.
void set_monitor_only(bool on);
bool monitor_only();
bool monitor_allows(std::string_view path);
inline constexpr const char* MONITOR_ONLY_ERROR = "Monitor-only: changes are locked on the Tessarine computer";

// The RequestGate of the HTTP server: answers 421, 403 or the route's refusal itself and
// returns false; adds the CORS header when the Origin passes.
bool request_gate(Request& r);

}  // namespace tess::http
