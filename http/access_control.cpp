/*
 * Decides whether a request may reach a route, judging by the peer address, the Host and Origin
 * headers and the key in k. request_gate applies the rules in order: Host, Origin, then the access
 * class that the route table holds for the path. Host trust comes from trust_of, which compares
 * the headers with the connection itself; other callers are judged by the pairing token or an
 * app's token and scopes. The monitor-only flag is the one piece of state changed here, and it is
 * atomic so that it can be switched while requests are being judged.
 */
#include "http/access_control.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/crypto.h"
#include "http/pairing.h"

namespace tess::http {

namespace {

// The casts are needed because tolower is undefined for a negative char, which bytes above 127 can
// be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The size is tested first, as the subtraction would wrap around for a string shorter than the
// tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An address prefix: base is a number as v4 builds it, bits is how many leading bits must match.
struct V4Range {
  uint32_t base;
  int bits;
};
struct V6Range {
  std::array<uint8_t, 16> base;
  int bits;
};

// The first number lands in the highest byte, so v4(10, 0, 0, 5) is 0x0A000005 and a prefix is a
// run of high bits.
constexpr uint32_t v4(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// IANA IPv4 special-purpose registry entries marked "not globally reachable".
constexpr V4Range V4_LOCAL[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},         {v4(100, 64, 0, 0), 10},   {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},      {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},      {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},    {v4(255, 255, 255, 255), 32},
};
// Inside 192.0.0.0/24 but globally reachable.
constexpr V4Range V4_GLOBAL[] = {{v4(192, 0, 0, 9), 32}, {v4(192, 0, 0, 10), 32}};

// IANA IPv6 special-purpose registry entries marked "not globally reachable".
const V6Range V6_LOCAL[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // ::1
    {{0}, 128},                                               // ::
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},               // 64:ff9b:1::/48
    {{0x01, 0x00}, 64},                                       // 100::/64
    {{0x20, 0x01, 0x00, 0x00}, 23},                           // 2001::/23
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                           // 2001:db8::/32
    {{0x3f, 0xff}, 20},                                       // 3fff::/20
    {{0x5f, 0x00}, 16},                                       // 5f00::/16
    {{0xfc}, 7},                                              // fc00::/7
    {{0xfe, 0x80}, 10},                                       // fe80::/10
};
// Exceptions that lie inside 2001::/23 of V6_LOCAL, so they must be looked up before that table.
const V6Range V6_GLOBAL[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // 2001:1::1
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128},  // 2001:1::2
    {{0x20, 0x01, 0x00, 0x03}, 32},                                       // 2001:3::/32
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                           // 2001:4:112::/48
    {{0x20, 0x01, 0x00, 0x20}, 28},                                       // 2001:20::/28
    {{0x20, 0x01, 0x00, 0x30}, 28},                                       // 2001:30::/28
};

bool in_v4(uint32_t a, const V4Range& r) {
  uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
  return (a & mask) == (r.base & mask);
}

// Compares the whole bytes of the prefix first, then the leftover bits. For fe80::/10 that is one
// byte and two bits with mask 0xC0: febf:: matches since 0xBF & 0xC0 is 0x80, fec0:: does not.
bool in_v6(const uint8_t* a, const V6Range& r) {
  int full = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(a, r.base.data(), static_cast<size_t>(full)) != 0) return false;
  // With a /128 prefix full is 16, so this return also keeps a[full] from reading past the
  // address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (r.base[static_cast<size_t>(full)] & mask);
}

bool v4_local(uint32_t a) {
  for (const auto& g : V4_GLOBAL)
    if (in_v4(a, g)) return false;
  for (const auto& r : V4_LOCAL)
    if (in_v4(a, r)) return true;
  return false;
}

}  // namespace

std::string _host_part(std::string_view text) {
  text = core::trim_view(text);
  std::string_view host;
  size_t close = text.find(']');
  // Brackets are tried before the colon split because an IPv6 address is full of colons:
  // "[::1]:1176" gives "::1". An unbracketed IPv6 address would be cut at its last colon.
  if (!text.empty() && text.front() == '[' && close != std::string_view::npos)
    host = text.substr(1, close - 1);
  else if (size_t colon = text.rfind(':'); colon != std::string_view::npos)
    host = text.substr(0, colon);
  else
    host = text;
  std::string out(host);
  // Callers compare the result with ==, so case has to be gone here.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  // inet_pton wants a terminated string, which a view does not promise. The limit of 64 above
  // keeps this copy small.
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Takes address literals only: a name gives false and is never resolved.
bool is_local_address(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  std::string h(host);
  unsigned char buf[16];
  // inet_pton stores network byte order, so buf[0] is the first number of the dotted form.
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return v4_local(v4(buf[0], buf[1], buf[2], buf[3]));
  if (::inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  // IPv4-mapped (::ffff:a.b.c.d) is judged as the IPv4 address it carries.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, mapped, 12) == 0) return v4_local(v4(buf[12], buf[13], buf[14], buf[15]));
  for (const auto& g : V6_GLOBAL)
    if (in_v6(buf, g)) return false;
  for (const auto& r : V6_LOCAL)
    if (in_v6(buf, r)) return true;
  return false;
}

// Refuses dotted names other than .local ones, so "example.com" fails while "stage-pc" passes. A
// missing Host passes too. An IPv6 literal has no dot unless it embeds an IPv4 address, and then
// is_ip_literal accepts it.
bool _host_ok(std::string_view host_header) {
  if (core::trim_view(host_header).empty()) return true;
  std::string h = _host_part(host_header);
  if (h.empty() || h.find('.') == std::string::npos || ends_with(h, ".local")) return true;
  return is_ip_literal(h);
}

// Passing here only lets the request go on to the access class; it grants no host trust. "null"
// passes, for example, yet trust_of ranks it as lan.
bool _origin_ok(std::string_view origin, std::string_view host_header) {
  origin = core::trim_view(origin);
  if (origin.empty() || origin == "null") return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep), rest = origin.substr(sep + 3);
  // Without a slash find gives npos, and substr then keeps the whole rest.
  std::string h = _host_part(rest.substr(0, rest.find('/')));
  if (iequals(scheme, "file") && h.empty()) return true;
  if (h.empty()) return false;
  if (h == "localhost") return true;
  // Lets a page served under a plain name call back, such as stage-pc with Host stage-pc:1176.
  // Ports are not compared here; host_trusted does that.
  if (!core::trim_view(host_header).empty() && h == _host_part(host_header)) return true;
  return is_local_address(h);
}

bool _host_ok(const Request& r) {
  return _host_ok(r.header("Host"));
}
bool _origin_ok(const Request& r) {
  return _origin_ok(r.header("Origin"), r.header("Host"));
}

bool _local_page_origin(std::string_view origin) {
  origin = core::trim_view(origin);
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || !iequals(origin.substr(0, sep), "file")) return false;
  std::string_view rest = origin.substr(sep + 3);
  return _host_part(rest.substr(0, rest.find('/'))).empty();
}

namespace {

// The port of a Host header or an origin's authority; fallback when none is given, -1 when
// what follows the host is no port.
int port_part(std::string_view authority, int fallback) {
  authority = core::trim_view(authority);
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return -1;
    // "[::1]:1176" leaves ":1176" and "[::1]" leaves nothing, which means the fallback.
    rest = authority.substr(close + 1);
  } else {
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return fallback;
    rest = authority.substr(colon);
  }
  if (rest.empty()) return fallback;
  // The colon is counted, so 2 to 6 characters mean one to five digits. That also bounds the sum
  // below at 99999, far from overflow.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return -1;
  int port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : -1;
}

// A name the host's own browser reaches this server by.
bool names_this_host(const std::string& host, const Request& r) {
  // Expects a host already lower-cased by _host_part. The empty check keeps an unknown local
  // address from matching an empty host.
  return is_loopback_name(host) || (!r.local_ip().empty() && host == r.local_ip());
}

// Each step can only take trust away: the peer must be loopback, a Host that is present must name
// this machine, and an Origin that is present must match that Host and the port served.
bool host_trusted(const Request& r) {
  if (!r.is_loopback()) return false;
  const std::string host_header = r.header("Host");
  const bool has_host = !core::trim_view(host_header).empty();
  // A page under another name (DNS rebinding, a hostile .local answer) is not the host,
  // even for the GETs a browser sends without Origin.
  if (has_host && !names_this_host(_host_part(host_header), r)) return false;
  const std::string origin_header = r.header("Origin");
  std::string_view origin = core::trim_view(origin_header);
  if (origin.empty()) return true;
  size_t sep = origin.find("://");
  // An Origin needs a Host to be compared with, so a request with the first and not the second is
  // refused.
  if (sep == std::string_view::npos || !iequals(origin.substr(0, sep), "http") || !has_host) return false;
  std::string_view authority = origin.substr(sep + 3);
  // A browser's Origin header carries no path, so even a trailing slash is refused.
  if (authority.find('/') != std::string_view::npos) return false;
  if (_host_part(authority) != _host_part(host_header)) return false;
  const int port = port_part(authority, 80);
  return port > 0 && port == port_part(host_header, 80) && port == r.local_port();
}

}  // namespace

// The name is compared as is, so callers pass it lower-cased.
bool is_loopback_name(std::string_view host) {
  if (host == "localhost") return true;
  if (host.empty() || host.size() > 64) return false;
  std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Comparing bytes accepts each spelling of ::1, such as 0:0:0:0:0:0:0:1.
  return ::inet_pton(AF_INET6, h.c_str(), buf) == 1 && std::memcmp(buf, one, 16) == 0;
}

Trust trust_of(const Request& r) {
  if (host_trusted(r)) return Trust::host;
  // A file origin has already failed host_trusted, which takes only http origins.
  if (r.is_loopback() && _local_page_origin(r.header("Origin"))) return Trust::local_page;
  return Trust::lan;
}

bool _host(const Request& r) {
  return trust_of(r) == Trust::host;
}

bool _token_ok(std::string_view k) {
  const std::string& token = remote_token();
  // Without this an empty k would match an empty token, as their digests are equal.
  if (token.empty()) return false;
  // Digests have one length, so the time says nothing about k's length either.
  return equal_ct(sha256_hex(k), sha256_hex(token));
}

bool _paired(const Request& r) {
  return _host(r) || _token_ok(r.q("k"));
}

bool _app_token_ok(std::string_view k) {
  return _app_for_token(k).has_value();
}

// A local page reads what a phone reads (the routes leave out the host's keys for it).
bool _reader_ok(const Request& r) {
  return _paired(r) || _app_token_ok(r.q("k")) || trust_of(r) == Trust::local_page;
}

bool known_caller(const Request& r) {
  return _paired(r) || _app_token_ok(r.q("k"));
}

bool _app_write_ok(std::string_view path, std::string_view k) {
  auto app = _app_for_token(k);
  // An app entry without a scopes array may write nothing.
  if (!app || !app->contains("scopes") || !(*app)["scopes"].is_array()) return false;
  for (const auto& s : (*app)["scopes"])
    if (s.is_string() && scope_covers(s.get<std::string>(), path)) return true;
  return false;
}

namespace {

// An open route takes anyone, a host route only the host. A paired route also takes the pairing
// token, or an app token with a scope that covers the path.
bool post_allowed_as(const std::string& path, Access::Class cls, bool host_trust, std::string_view k) {
  if (cls == Access::open || host_trust) return true;
  return cls == Access::paired && (_token_ok(k) || _app_write_ok(path, k));
}

}  // namespace

namespace {
std::atomic<bool> MONITOR_ONLY{false};
// Looking, identifying, the crew chat and walk tests (a measurement, no show change) stay
// open under the lock; so does asking to pair, which the host approves anyway. Listening is a
// GET (the audio stream).
constexpr std::string_view MONITOR_ALLOWED[] = {"/identify",   "/chat/send", "/pair/request",
                                                "/walk/start", "/walk/stop", "/walk/marker"};
}  // namespace

void set_monitor_only(bool on) {
  MONITOR_ONLY.store(on);
}
bool monitor_only() {
  return MONITOR_ONLY.load();
}
bool monitor_allows(std::string_view path) {
  return std::find(std::begin(MONITOR_ALLOWED), std::end(MONITOR_ALLOWED), path) != std::end(MONITOR_ALLOWED);
}

// Returns true when the route may run; on false the reply has already been set here, so the caller
// must not run the route.
bool request_gate(const RouteTable& routes, Request& r) {
  if (!_host_ok(r)) {
    r.status(421);
    return false;
  }
  if (!_origin_ok(r)) {
    r.status(403);
    return false;
  }
  // Set only after both header rules pass, so replies to requests refused above do not carry it.
  r.add_common_header("Access-Control-Allow-Origin", "*");
  const std::string& path = r.path();

  if (r.method() == "POST") {
    const Access* access = routes.post_access(path);
    // A POST path missing from the table falls to the strictest class, so a forgotten entry is
    // closed to all but the host.
    const Access::Class cls = access ? access->cls : Access::host;
    const bool host_caller = _host(r);
    if (post_allowed_as(path, cls, host_caller, r.q("k"))) {
      // The lock comes after the permission check and covers open routes as well; the host itself
      // is exempt.
      if (host_caller || !monitor_only() || monitor_allows(path)) return true;
      r.send_json(Json{{"ok", 0}, {"error", MONITOR_ONLY_ERROR}}, 403);
      return false;
    }
    const char* error = cls == Access::host ? HOST_ONLY_ERROR : PAIR_ERROR;
    r.send_json(Json{{"ok", 0}, {"error", error}}, 403);
    return false;
  }

  const Access* rule = routes.get_access(path);
  // A GET path without an entry goes through, unlike a POST, so a route that needs protection must
  // have its class in the table.
  if (!rule) return true;
  // Starts as refused, so a class that the switch does not handle stays closed.
  bool ok = false;
  switch (rule->cls) {
    case Access::open:
      ok = true;
      break;
    case Access::reader:
      ok = _reader_ok(r);
      break;
    case Access::paired:
      ok = _paired(r);
      break;
    case Access::host:
      ok = _host(r);
      break;
  }
  if (ok) return true;
  if (rule->refusal_body.empty())
    r.status(rule->refusal_code);
  else
    r.send(rule->refusal_body, rule->refusal_ctype, rule->refusal_code);
  return false;
}

}  // namespace tess::http
