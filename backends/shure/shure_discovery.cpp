/*
 * Works out which addresses to try for units and turns what comes back into FoundUnit records.
 * Configured ranges expand to addresses, while adapter listings and system queries yield /24
 * networks, which are merged with those of known units and expanded host by host. A text reply
 * from a unit goes through parse_identity_reply(). For SLP, the code builds the requests and sorts
 * each datagram into accepted, deferred or ignored, sometimes with a URL to ask for attributes. No
 * socket is opened here: system access goes through the callbacks in NetEnv, and the scan counter
 * belongs to the caller.
 */
#include "backends/shure/shure_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <unordered_set>

#include "backends/shure/shure_models.h"
#include "backends/shure/shure_protocol.h"
#include "backends/text_util.h"
#include "core/debug_log.h"
#include "core/log_text.h"

namespace tess::backends::shure {

const std::vector<std::string> ALLOWED_PREFIXES = [] {
  std::vector<std::string> p{"10."};
  for (int i = 16; i <= 31; ++i) p.push_back("172." + std::to_string(i) + ".");
  p.push_back("192.168.");
  p.push_back("169.254.");
  return p;
}();

// Compares text only and doesn't check that the rest is an address, so a bare network such as
// "10.10.16." can be tested as well.
bool allowed(const std::string& ip) {
  return std::any_of(ALLOWED_PREFIXES.begin(), ALLOWED_PREFIXES.end(),
                     [&](const std::string& p) { return ip.rfind(p, 0) == 0; });
}

namespace {

// The patterns that feed this allow one to three digits, so stoi can't fail or overflow. Larger
// values are clamped: 300 becomes 255.
int octet(const std::string& s) {
  return std::min(255, std::stoi(s));
}

// Networks wider than this are refused: a /8 would queue sixteen million connection attempts.
constexpr int MIN_CONFIGURED_PREFIX = 16;

// Appends the hosts of one network to out. Every refusal is thrown before the first append, so
// false means that out is unchanged and the reason has been logged.
bool expand_cidr(const std::string& entry, std::vector<std::string>& out) {
  try {
    const auto slash = entry.find('/');
    auto base = parse_ipv4(trim(entry.substr(0, slash)));
    const std::string bits_text = trim(entry.substr(slash + 1));
    if (!base) throw std::invalid_argument("not an IPv4 address");
    // Only one or two digits pass, which rules out signs and keeps stoi within range.
    if (bits_text.empty() || bits_text.size() > 2 ||
        !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw std::invalid_argument("bad prefix length");
    const int bits = std::stoi(bits_text);
    if (bits > 32) throw std::invalid_argument("bad prefix length");
    if (bits < MIN_CONFIGURED_PREFIX) throw std::invalid_argument("network larger than /16");
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    const uint32_t net = *base & mask, last = net | ~mask;
    if (bits >= 31) {
      for (uint64_t v = net; v <= last; ++v) out.push_back(ipv4_text(static_cast<uint32_t>(v)));
    } else {
      for (uint64_t v = uint64_t{net} + 1; v < last; ++v) out.push_back(ipv4_text(static_cast<uint32_t>(v)));
    }
    return true;
  } catch (const std::exception& e) {
    std::cout << "[IP Parse] CIDR parsing error for " << log_safe(entry) << ": " << e.what() << std::endl;
    return false;
  }
}

}  // namespace

// Accepts networks, ranges in the last octet or the last two, and plain entries. Order is kept,
// since the first mention of an address decides its place.
std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries) {
  static const std::regex two_ranges(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})-(\d{1,3})\.(\d{1,3})-(\d{1,3})$)");
  static const std::regex one_range(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})-(\d{1,3})$)");
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    const std::string e = trim(raw);
    if (e.empty()) continue;
    if (e.find('/') != std::string::npos && expand_cidr(e, out)) continue;
    std::smatch m;
    if (std::regex_match(e, m, two_ranges)) {
      int c = octet(m[3]), d = octet(m[4]), x = octet(m[5]), y = octet(m[6]);
      // Ends given in reverse are swapped. "10.0.3-1.5-4" thus covers networks 1 to 3 with hosts 4
      // to 5, six addresses in all.
      if (c > d) std::swap(c, d);
      if (x > y) std::swap(x, y);
      const std::string ab = std::to_string(octet(m[1])) + "." + std::to_string(octet(m[2])) + ".";
      for (int i = c; i <= d; ++i)
        for (int j = x; j <= y; ++j) out.push_back(ab + std::to_string(i) + "." + std::to_string(j));
    } else if (std::regex_match(e, m, one_range)) {
      int d = octet(m[4]), f = octet(m[5]);
      if (d > f) std::swap(d, f);
      const std::string abc =
          std::to_string(octet(m[1])) + "." + std::to_string(octet(m[2])) + "." + std::to_string(octet(m[3])) + ".";
      for (int i = d; i <= f; ++i) out.push_back(abc + std::to_string(i));
    } else {
      // What fits no pattern is kept as typed, which is how a single address gets into the list.
      out.push_back(e);
    }
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  // insert() stores its own copy in seen, so the string can then be moved into the result.
  for (auto& a : out)
    if (seen.insert(a).second) unique.push_back(std::move(a));
  return unique;
}

int _mask_bits(const std::string& mask) {
  const std::string m = trim(mask);
  if (auto v = parse_ipv4(m)) return std::popcount(*v);
  std::string hex = m;
  if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
  if (hex.empty() || hex.size() > 16 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return 24;
  return std::popcount(std::stoull(hex, nullptr, 16));
}

// Reads the listing line by line: a heading sets the name and kind for the address lines that
// follow, and a mask line corrects the address before it.
std::vector<Adapter> _parse_ipconfig(const std::string& text) {
  static const std::regex head(R"(^(\S.*?) adapter (.+):\s*$)");
  static const std::regex ipv4(R"(IPv4[^:]*:\s*(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  static const std::regex mask(R"(Subnet Mask[^:]*:\s*(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  std::vector<Adapter> out;
  std::string name, kind;
  // The two start unequal and current grows with each heading, so a mask is applied only if the
  // last stored address came from the same adapter.
  long current = -1, owner_of_last = -2;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of Windows line ends in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      const std::string type = m[1];
      name = trim(m[2].str());
      // Wireless is tested first, so such an adapter is "wifi" whatever its name. Of the rest,
      // only plain Ethernet with a name that isn't a virtual one counts as wired.
      if (type.find("Wireless") != std::string::npos)
        kind = "wifi";
      else if (type != "Ethernet" || _virtual_nic(name))
        kind = "virtual";
      else
        kind = "wired";
      ++current;
    } else if (current >= 0 && std::regex_search(line, m, ipv4)) {
      // The prefix is assumed to be 24 until a mask line says otherwise.
      out.push_back(Adapter{m[1], 24, kind, name});
      owner_of_last = current;
    } else if (current >= 0 && std::regex_search(line, m, mask)) {
      // Without the owner check, the mask of an adapter that has no address would overwrite the
      // prefix of the adapter before it.
      if (!out.empty() && owner_of_last == current) out.back().prefix = _mask_bits(m[1]);
    }
  }
  return out;
}

// The device name from a heading holds until the next one, so a device with several inet lines
// yields one adapter for each. Loopback addresses are skipped, and membership in wifi_devs is
// decided before the name is checked for a virtual one.
std::vector<Adapter> _parse_ifconfig(const std::string& text, const std::set<std::string>& wifi_devs) {
  static const std::regex head(R"(^([A-Za-z0-9_.]+): flags)");
  static const std::regex inet(R"(^\s+inet (\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}) netmask 0x([0-9a-fA-F]+))");
  std::vector<Adapter> out;
  std::string dev;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      dev = m[1];
    } else if (!dev.empty() && std::regex_search(line, m, inet)) {
      const std::string ip = m[1];
      if (ip.rfind("127.", 0) == 0) continue;
      const std::string kind = wifi_devs.count(dev) ? "wifi" : _virtual_nic(dev) ? "virtual" : "wired";
      out.push_back(Adapter{ip, _mask_bits(m[2]), kind, dev});
    }
  }
  return out;
}

// Collects the device names of wireless ports: "Hardware Port: Wi-Fi" followed by "Device: en0"
// yields en0.
std::set<std::string> _parse_hardware_ports(const std::string& text) {
  static const std::regex port(R"(^Hardware Port: (Wi-Fi|AirPort))");
  static const std::regex device(R"(^Device: ([A-Za-z0-9_]+))");
  std::set<std::string> out;
  bool wifi_next = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // wifi_next still describes the previous line here and is recomputed just below. The device
    // must therefore come directly after its port line.
    if (wifi_next && std::regex_search(line, m, device)) out.insert(m[1]);
    wifi_next = std::regex_search(line, port);
  }
  return out;
}

// Gathers networks from the adapters, the host name and the routes. Each source has its own try
// block, so one that throws doesn't cost the results of the others.
std::vector<std::string> _detect_local_subnets(const NetEnv& env) {
  std::vector<std::string> found;
  auto add = [&](const std::string& ip) {
    const std::string p = prefix24(ip);
    if (!p.empty()) found.push_back(p);
  };
  try {
    if (env.local_ifaces)
      for (const auto& a : env.local_ifaces())
        if (a.ip.rfind("169.254.", 0) != 0) add(a.ip);
  } catch (...) {
    dbg("local subnets: adapters");
  }
  try {
    if (env.host_name_addrs)
      for (const auto& ip : env.host_name_addrs())
        if (ip.rfind("127.", 0) != 0) add(ip);
  } catch (...) {
    dbg("local subnets: host name");
  }
  // Default target for the route question, replaced by LAKE_IP when that is set.
  std::string lake = "192.168.0.10";
  if (env.env)
    if (auto v = env.env("LAKE_IP")) lake = *v;
  // The local source address used to reach a target shows a network this machine is on, and one
  // target's failure doesn't stop the other.
  for (const auto& [target, port] : {std::pair<std::string, int>{lake, 1}, {"8.8.8.8", 80}}) {
    try {
      if (env.route_source)
        if (auto src = env.route_source(target, port)) add(*src);
    } catch (...) {
      dbg("local subnets: route");
    }
  }
  std::vector<std::string> out;
  for (const auto& p : found) {
    // Link-local networks are filtered again because the host name and the routes may bring them
    // in too; networks outside the allowed prefixes go as well.
    if (p.rfind("169.254", 0) == 0 || !allowed(p + ".")) continue;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  // With nothing usable found, two fixed networks keep the plan from being empty.
  if (out.empty()) out = {"10.10.16", "192.168.40"};
  return out;
}

// Local networks come first and are taken as given. A known unit adds its network only if its
// address is in an allowed range and the network isn't in the plan yet.
std::vector<std::string> _sweep_subnets(const std::vector<std::string>& local,
                                        const std::vector<std::string>& known_ips) {
  std::vector<std::string> plan = local;
  for (const auto& ip : known_ips) {
    if (!allowed(ip)) continue;
    const std::string p = prefix24(ip);
    if (!p.empty() && std::find(plan.begin(), plan.end(), p) == plan.end()) plan.push_back(p);
  }
  return plan;
}

// Hosts 1 to 254 of each network, leaving out .0 and .255, so two networks make 508 addresses.
std::vector<std::string> sweep_addresses(const std::vector<std::string>& plan) {
  std::vector<std::string> out;
  out.reserve(plan.size() * 254);
  for (const auto& net : plan)
    for (int i = 1; i <= 254; ++i) out.push_back(net + "." + std::to_string(i));
  return out;
}

namespace {

// Drops bytes from 0x80 up without a replacement, so the result may be shorter than the input.
std::string ascii(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes)
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  return out;
}

// Expects a pattern with one group. No match gives nullopt, whereas empty braces can give an empty
// string, and parse_identity_reply() treats the two differently.
std::optional<std::string> braced_after(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (std::regex_search(text, m, re)) return clean_reply_text(trim(m[1].str()));
  return std::nullopt;
}

bool contains_any(const std::string& hay, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return hay.find(n) != std::string::npos; });
}

// The text after "key=" up to the next ")" or ",".
std::optional<std::string> slp_attr(const std::string& text, const std::string& key) {
  // From "(acn-fctn=AD4Q_RX),(" the key "acn-fctn=" yields "AD4Q_RX". If no delimiter follows, the
  // value runs to the end of the text.
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  const auto end = text.find_first_of("),", from);
  return clean_reply_text(trim(text.substr(from, end == std::string::npos ? std::string::npos : end - from)));
}

}  // namespace

FoundUnit parse_identity_reply(const std::string& ip, const std::string& raw) {
  static const std::regex name_re(R"(DEVICE_NAME\s*\{([^}]*)\})"), model_re(R"(MODEL\s*\{([^}]*)\})"),
      id_re(R"(DEVICE_ID\s*\{([^}]*)\})");
  const std::string text = ascii(raw);
  FoundUnit u;
  u.ip = ip;
  std::string name;
  if (auto v = braced_after(text, name_re)) {
    name = *v;
  } else {
    // Used when the name comes without braces: one word is taken, ending at a space or the closing
    // bracket.
    static const std::regex word(R"(DEVICE_NAME\s+([^\s>]+))");
    std::smatch m;
    name = std::regex_search(text, m, word) ? clean_reply_text(std::string(m[1])) : std::string();
  }
  if (name.empty()) name = "Shure Device";
  // Without a MODEL answer the name decides between P10T and ULXD4. An answer that is present but
  // empty skips that guess and becomes ULXD4 below.
  if (auto v = braced_after(text, model_re))
    u.model = *v;
  else
    u.model = contains_any(name, {"P10T", "P10R", "IEM"}) ? "P10T" : "ULXD4";
  if (u.model.empty()) u.model = "ULXD4";
  auto id = braced_after(text, id_re);
  u.device_id = id && !id->empty() ? *id : name;
  // Has to come last, since the bay count is derived from the final model and id.
  u.num_bays = sweep_num_bays(u.model, u.device_id);
  return u;
}

std::string slp_request(std::string_view service_type) {
  std::string body;
  auto u16 = [&](size_t v) {
    body.push_back(static_cast<char>((v >> 8) & 0xff));
    body.push_back(static_cast<char>(v & 0xff));
  };
  u16(0);  // previous-responder list
  u16(service_type.size());
  body.append(service_type);
  u16(7);
  body.append("DEFAULT");
  u16(0);  // predicate
  u16(0);  // SLP SPI
  std::string msg;
  // 16 is the header: 14 fixed bytes and the two letters of the language tag. The body is built
  // first because its size goes into this field, which must count the whole message.
  const size_t length = 16 + body.size();
  msg.push_back(2);  // version
  msg.push_back(1);  // service request
  msg.push_back(static_cast<char>((length >> 16) & 0xff));
  msg.push_back(static_cast<char>((length >> 8) & 0xff));
  msg.push_back(static_cast<char>(length & 0xff));
  msg.push_back(0x20);  // flags: request multicast
  msg.push_back(0x00);
  msg.append(3, '\0');  // next extension offset
  msg.push_back(0);     // transaction ID 1
  msg.push_back(1);
  msg.push_back(0);  // language tag "en"
  msg.push_back(2);
  msg.append("en");
  return msg + body;
}

// Matching is done in upper case, but the result is cut from the original text, so "ULXD4D_RX"
// becomes "ULXD4D". AD4Q is looked for before the suffix is cut, so any text containing it gives
// just that name.
std::string slp_model(const std::string& attr) {
  const std::string up = upper(attr);
  if (contains_any(up, {"PSM1000", "P10T"})) return "P10T";
  if (up.find("AD4Q") != std::string::npos) return "AD4Q";
  if (up.size() >= 3 && (up.ends_with("_RX") || up.ends_with("_TX"))) return attr.substr(0, attr.size() - 3);
  return attr;
}

// Fills the model, id and cid but leaves the address alone. Missing values get a placeholder, so
// only the return value tells whether the text held an attribute.
bool read_slp_attributes(const std::string& text, FoundUnit& unit) {
  const auto model_attr = slp_attr(text, "acn-fctn=");
  const auto id_attr = slp_attr(text, "acn-uacn=");
  unit.model = model_attr ? slp_model(*model_attr) : "Shure Device";
  if (unit.model.empty()) unit.model = "Shure Device";
  unit.device_id = id_attr && !id_attr->empty() ? *id_attr : "Shure Device";
  static const std::regex cid_attr(R"(\(?(?:acn-)?cid=([0-9A-Fa-f-]{36}))");
  static const std::regex uuid(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
  std::smatch m;
  unit.cid.clear();
  // A value labelled as cid wins over any other UUID in the text. Both are stored in upper case so
  // that the same id compares equal.
  if (std::regex_search(text, m, cid_attr))
    unit.cid = upper(m[1]);
  else if (std::regex_search(text, m, uuid))
    unit.cid = upper(m[0]);
  return model_attr || id_attr || !unit.cid.empty();
}

namespace {

// Reads a big-endian number without a bounds check, so callers test the size first. The cast keeps
// bytes from 0x80 up from being sign-extended.
uint32_t be_at(std::string_view d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<size_t>(i)]);
  return v;
}

// The fixed SLPv2 header: its length, or 0 when the datagram is not of that function with
// a length that matches.
size_t slp_header(std::string_view d, int function) {
  // The size test comes first because the later ones read fixed positions. The three-byte length
  // must equal the datagram's size, so cut or padded messages are refused.
  if (d.size() < 16 || d[0] != 2 || d[1] != function || be_at(d, 2, 3) != d.size()) return 0;
  const size_t lang = be_at(d, 12, 2);
  return 14 + lang <= d.size() ? 14 + lang : 0;
}

}  // namespace

std::string slp_reply_url(std::string_view d) {
  size_t at = slp_header(d, 2);
  // error code, URL count, then the first entry: reserved, lifetime, URL length, URL.
  if (!at || at + 9 > d.size() || be_at(d, at, 2) != 0 || be_at(d, at + 2, 2) == 0) return "";
  at += 7;
  const size_t len = be_at(d, at, 2);
  if (len == 0 || len > 256 || at + 2 + len > d.size()) return "";
  const std::string url(d.substr(at + 2, len));
  // A URL with other than ASCII bytes is refused, not trimmed, since a shortened one would name
  // something else.
  return ascii(url) == url ? url : "";
}

std::string slp_attr_request(const std::string& url, uint16_t xid) {
  std::string body;
  auto text = [&](std::string_view v) {
    body.push_back(static_cast<char>((v.size() >> 8) & 0xff));
    body.push_back(static_cast<char>(v.size() & 0xff));
    body.append(v);
  };
  text("");  // previous-responder list
  text(url);
  text("DEFAULT");
  text("");  // every tag
  text("");  // SLP SPI
  const size_t length = 16 + body.size();
  // Braces make this a string of two characters with the values 2 and 6; parentheses would mean
  // two copies of the character 6.
  std::string msg{2, 6};  // version, attribute request
  msg.push_back(static_cast<char>((length >> 16) & 0xff));
  msg.push_back(static_cast<char>((length >> 8) & 0xff));
  msg.push_back(static_cast<char>(length & 0xff));
  msg.append(2, '\0');  // flags: a unicast request
  msg.append(3, '\0');  // next extension offset
  msg.push_back(static_cast<char>(xid >> 8));
  msg.push_back(static_cast<char>(xid & 0xff));
  msg.push_back(0);
  msg.push_back(2);
  msg.append("en");
  return msg + body;
}

std::optional<std::string> slp_attr_reply(std::string_view d, uint16_t xid) {
  const size_t at = slp_header(d, 7);
  // slp_header() has ensured at least 16 bytes, so the transaction id at offset 10 can be read at
  // once. It must match the request, and the error code must be zero.
  if (!at || be_at(d, 10, 2) != xid || at + 4 > d.size() || be_at(d, at, 2) != 0) return std::nullopt;
  const size_t len = be_at(d, at + 2, 2);
  if (at + 4 + len > d.size()) return std::nullopt;
  return ascii(d.substr(at + 4, len));
}

SlpAnswer handle_datagram(std::string_view data, const std::string& sender, const std::set<std::string>& local) {
  SlpAnswer out;
  // Ignores datagrams from this machine itself.
  if (sender == "127.0.0.1" || local.count(sender)) return out;
  bool needs_checks = false;
  if (data.size() == 8) {
    // The first four bytes are an address, highest byte first: 192, 168, 0, 5 gives 192.168.0.5.
    // Eight bytes are too few for any attribute, so the unit gets placeholder names and is
    // accepted without the checks below.
    out.unit.ip = ipv4_text((uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                            (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                            (uint32_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]));
  } else if (data.size() >= 12 && data[0] == 2) {
    out.unit.ip = sender;
    needs_checks = true;
  } else {
    return out;
  }
  const std::string text = ascii(data.substr(0, SLP_DATAGRAM_MAX));
  const bool attrs = read_slp_attributes(text, out.unit);
  const auto model_attr = slp_attr(text, "acn-fctn=");
  const auto id_attr = slp_attr(text, "acn-uacn=");
  // The URL is set before the checks, so even an answer that is then ignored carries it and the
  // caller can ask that sender for its attributes.
  if (needs_checks && !attrs) out.url = slp_reply_url(data);
  if (needs_checks) {
    const bool says_shure = upper(text).find("SHURE") != std::string::npos;
    if (!model_attr && !id_attr && !says_shure) return out;
    // Attributes are present here, but neither the model nor the text points to Shure, so the
    // decision is deferred and not made either way.
    if (!_looks_shure(out.unit.model) && !says_shure) {
      out.kind = SlpAnswer::Kind::defer;
      return out;
    }
  }
  out.kind = SlpAnswer::Kind::accept;
  return out;
}

// While something is missing, the first six scans in a row wait 20 s and later ones 300 s. A scan
// with nothing missing resets the count, so a new loss gets six quick scans again.
double next_scan_wait(bool missing, int& missing_count) {
  missing_count = missing ? missing_count + 1 : 0;
  return missing && missing_count <= 6 ? 20.0 : 300.0;
}

}  // namespace tess::backends::shure
