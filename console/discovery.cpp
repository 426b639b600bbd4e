/*
 * Finds mixing consoles on the local network and puts single OSC questions to a desk. The UDP
 * searches broadcast a query from each LAN address, collect datagrams for a fixed time and pass
 * them to parsers that need no socket. The TCP search tries many hosts on one port in parallel and
 * recognises a desk by the bytes it returns. Both end in a JSON array of entries with ip, name,
 * model and fw. Sockets and threads belong to the call that made them and are gone when it
 * returns, so calls share no state.
 */
#include "console/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "backends/text_util.h"
#include "console/osc.h"
#include "console/scene_feeds.h"
#include "core/debug_log.h"
#include "host/network_addresses.h"
#include "platform/tcp_socket.h"
#include "platform/thread_name.h"
#include "platform/udp_socket.h"
#include "platform/utf8.h"

namespace tess::console {
namespace {

using Clock = std::chrono::steady_clock;

using backends::lower;
using backends::trim;

std::string ascii(std::string_view s) {
  return backends::ascii_only(std::string(s));
}

std::optional<uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t v) {
  in_addr a{htonl(v)};
  char t[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

// An index past the end or another argument type gives empty text, so parsers can ask for optional
// fields without checking.
std::string arg_text(const OscMessage& m, size_t i) {
  if (i >= m.args.size()) return "";
  if (const auto* s = std::get_if<std::string>(&m.args[i])) return *s;
  if (const auto* n = std::get_if<int32_t>(&m.args[i])) return std::to_string(*n);
  return "";
}

Json sorted_entries(const std::map<std::string, Json>& by_ip) {
  Json out = Json::array();
  for (const auto& [ip, e] : by_ip) out.push_back(e);  // std::map: sorted by address text
  return out;
}

// Stop test for _tcp_probe: once this header is seen, the second request need not be sent.
bool ah_stop(const std::string& reply) {
  return reply.find(ah_sysex_header()) != std::string::npos;
}

// The first label of the address's reverse name, or empty.
std::string host_label(const std::string& ip) {
  if (ip == "127.0.0.1") return "This computer";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return "";
  char host[NI_MAXHOST] = {0};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  const std::string h = host;
  return h.substr(0, h.find('.'));
}

}  // namespace

// Sends the payloads once from each LAN address and then listens for the whole timeout, however
// soon the answers come. A desk that hears several interfaces may appear more than once; the
// parsers merge by address.
std::vector<Datagram> _bcast(int port, const std::vector<std::string>& payloads, double timeout) {
  std::vector<std::unique_ptr<platform::UdpSocket>> socks;
  for (const std::string& ip : host::lan_ips()) {
    std::unique_ptr<platform::UdpSocket> s;
    try {
      s = std::make_unique<platform::UdpSocket>(ip, 0);
    } catch (const std::system_error&) {
      continue;
    }
    bool ok = s->allow_broadcast();
    // After one failed send the rest are skipped and the socket is not listened on.
    for (const std::string& p : payloads) ok = ok && s->send_to("255.255.255.255", port, p);
    if (ok) socks.push_back(std::move(s));
  }
  std::vector<Datagram> out;
  const auto until = Clock::now() + std::chrono::duration<double>(timeout);
  std::string buf, from;
  while (!socks.empty() && Clock::now() < until) {
    for (auto& s : socks) {
      int from_port = 0;
      // A zero wait empties what is queued on this socket, so a quiet one does not delay the
      // others.
      while (s->recv_from(buf, from, 4096, 0, &from_port) == platform::UdpSocket::Recv::data)
        out.push_back(Datagram{buf, from, from_port});
    }
    // Keeps the polling from spinning; it also means the deadline can be passed by about 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

Json x32_entries(const std::vector<Datagram>& replies) {
  std::map<std::string, Json> by_ip;
  for (const Datagram& d : replies) {
    auto m = _osc_dec(d.data);
    if (!m) continue;
    // /xinfo always overwrites and /info only fills a gap, so the fuller answer wins in whichever
    // order they arrive. A missing fourth argument leaves fw empty.
    if (m->address == "/xinfo" && m->args.size() >= 3) {
      const std::string name = arg_text(*m, 1);
      by_ip[d.ip] =
          Json{{"ip", d.ip}, {"name", name.empty() ? d.ip : name}, {"model", arg_text(*m, 2)}, {"fw", arg_text(*m, 3)}};
    } else if (m->address == "/info" && !by_ip.count(d.ip)) {
      by_ip[d.ip] = Json{{"ip", d.ip}, {"name", d.ip}, {"model", arg_text(*m, 2)}, {"fw", arg_text(*m, 3)}};
    }
  }
  return sorted_entries(by_ip);
}

// Drops invalid UTF-8 and control characters and keeps at most 40 bytes of whole characters.
std::string clean_desk_name(std::string_view raw) {
  const std::string text = utf8_drop_invalid(raw);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // At least one, so the loop always moves forward.
    const size_t len = std::max<size_t>(1, utf8_sequence_at(text, i));
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool control = len == 1 && (c < 0x20 || c == 0x7F);
    // U+0080..U+009F, the C1 controls.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (!control && !c1) {
      // Checked before appending so no character is split: at 39 bytes a two-byte character ends
      // the name at 39.
      if (out.size() + len > 40) break;
      out.append(text, i, len);
    }
    i += len;
  }
  return trim(out);
}

// Reduces a name to ASCII letters, digits and four separators. Case is kept, and other characters
// vanish without a substitute.
std::string desk_name_key(const std::string& name) {
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      out.push_back(c);
    else if (c == '_' || c == ' ' || c == '.' || c == '-')
      out.push_back(c);
  return trim(out);
}

Json discover_consoles(double timeout) {
  // Both questions go out together, since a desk that answers only one of them is still listed.
  return x32_entries(_bcast(10023, {_osc_enc("/xinfo"), _osc_enc("/info")}, timeout));
}

Json wing_entries(const std::vector<Datagram>& replies) {
  std::map<std::string, Json> by_ip;
  for (const Datagram& d : replies) {
    const std::string text = trim(ascii(d.data));
    if (text.rfind("WING,", 0) != 0) continue;
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      f.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    // The address the desk states wins over the one the datagram came from.
    const std::string ip = field(1).empty() ? d.ip : field(1);
    by_ip[ip] = Json{{"ip", ip}, {"name", field(2).empty() ? ip : field(2)}, {"model", field(3)}, {"fw", field(5)}};
  }
  return sorted_entries(by_ip);
}

Json discover_wing(double timeout) {
  return wing_entries(_bcast(2222, {"WING?"}, timeout));
}

std::string ah_sysex_header() {
  // The length is given because the text holds zero bytes; as a plain C string it would end after
  // the first byte.
  return std::string("\xF0\x00\x00\x1A\x50\x10\x01\x00", 8);
}

std::string ah_name_request() {
  std::string out;
  // One 12-byte request for each value from 0 to 15, 192 bytes in a single send. The brace list
  // keeps the zero byte that a C string would lose.
  for (int n = 0; n < 16; ++n) out += ah_sysex_header() + std::string{char(n), '\x01', '\x00', '\xF7'};
  return out;
}

// For each of the 16 MIDI channels, selects NRPN 0,0 with controllers 0x63 and 0x62 and then sends
// 0x60 with 0x7F. _ah_identify looks for the same selection coming back with controller 0x06.
std::string ah_sq_get() {
  std::string out;
  for (int n = 0; n < 16; ++n) {
    const char s = static_cast<char>(0xB0 + n);
    out += std::string{s, '\x63', '\x00', s, '\x62', '\x00', s, '\x60', '\x7F'};
  }
  return out;
}

std::optional<std::string> _ah_identify(const std::string& reply, bool reset) {
  const std::string h = ah_sysex_header();
  for (size_t at = reply.find(h); at != std::string::npos; at = reply.find(h, at + 1))
    if (at + h.size() + 1 < reply.size() && static_cast<unsigned char>(reply[at + h.size()]) <= 0x0F &&
        reply[at + h.size() + 1] == '\x02')
      return "Allen & Heath Avantis / dLive";
  // Written as i + 7 because size() - 7 would wrap on a short reply.
  for (size_t i = 0; i + 7 < reply.size(); ++i) {
    const auto s = static_cast<unsigned char>(reply[i]);
    if (s < 0xB0 || s > 0xBF) continue;
    const char c = reply[i];
    if (reply[i + 1] == '\x63' && reply[i + 2] == '\x00' && reply[i + 3] == c && reply[i + 4] == '\x62' &&
        reply[i + 5] == '\x00' && reply[i + 6] == c && reply[i + 7] == '\x06')
      return "Allen & Heath SQ";
  }
  // The port accepted the connection but ended it without a byte, which is read as a desk already
  // in use.
  if (reset && reply.empty()) return "Allen & Heath desk (busy: another app is connected)";
  return std::nullopt;
}

std::map<std::string, std::string> sq_models(const std::vector<Datagram>& replies) {
  std::map<std::string, std::string> out;
  for (const Datagram& d : replies) {
    // Only answers sent from the search port itself count; other traffic reaching the socket is
    // ignored.
    if (d.port != 51320) continue;
    // The model is the text up to the first zero byte, or all of it when there is none.
    const std::string model = trim(ascii(std::string_view(d.data).substr(0, d.data.find('\0'))));
    if (model.size() >= 2 && lower(model.substr(0, 2)) == "sq") out[d.ip] = model;
  }
  return out;
}

std::map<std::string, std::string> _ah_find_sq(double timeout) {
  return sq_models(_bcast(51320, {"SQ Find"}, timeout));
}

// nullopt means no connection. Otherwise the pair holds the bytes received and whether the
// connection broke, which _ah_identify needs to tell a busy desk from a silent one.
std::optional<std::pair<std::string, bool>> _tcp_probe(const std::string& ip, int port,
                                                       const std::vector<std::string>& asks, ProbeStop stop,
                                                       double wait) {
  platform::TcpSocket sock;
  try {
    sock = platform::TcpSocket::connect(ip, port, wait);
  } catch (...) {
    return std::nullopt;
  }
  std::string reply;
  for (const std::string& ask : asks) {
    if (!sock.send_all(ask)) return std::pair(reply, true);
    // Listens the full 800 ms even after data, because a reply may come in pieces. Two requests to
    // a silent host therefore cost about 1.6 s on top of the connect.
    const auto until = Clock::now() + std::chrono::milliseconds(800);
    std::string chunk;
    while (Clock::now() < until) {
      const auto got = sock.recv_some(chunk, 4096, 0.3);
      if (got == platform::TcpSocket::Read::data) {
        reply += chunk;
        // Bounds the memory a talkative host can take; what has arrived is still examined.
        if (reply.size() > 65536) return std::pair(reply, false);
      } else if (got == platform::TcpSocket::Read::closed) {
        return std::pair(reply, true);
      } else if (got == platform::TcpSocket::Read::error) {
        return std::pair(reply, true);
      }
    }
    if (stop && stop(reply)) break;
  }
  return std::pair(reply, false);
}

// Collects the quoted values: OK devinfo productname "QL5" gives productname = QL5. If a key
// repeats, the last one stays.
std::map<std::string, std::string> yamaha_devinfo(const std::string& reply) {
  std::map<std::string, std::string> out;
  const std::string text = ascii(reply);
  const std::string key = "OK devinfo ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size(), k = i;
    while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
    if (k == i || k + 1 >= text.size() || text[k] != ' ' || text[k + 1] != '"') continue;
    const size_t end = text.find('"', k + 2);
    // A value without its closing quote, as in a reply that was cut off, is left out.
    if (end == std::string::npos) continue;
    out[text.substr(i, k - i)] = text.substr(k + 2, end - k - 2);
  }
  return out;
}

std::vector<std::string> sweep_hosts(const std::map<std::string, int>& prefixes) {
  std::vector<std::string> out = {"127.0.0.1"};
  for (const auto& [ip, bits] : prefixes) {
    const auto own = ipv4(ip);
    if (!own) continue;
    // Wide networks are narrowed to the /22 around the own address, at most 1022 hosts, so a /16
    // does not mean 65534 probes. /31 and /32 are treated as /30.
    const int b = std::clamp(std::max(bits, 22), 0, 30);
    const uint32_t mask = b == 0 ? 0 : ~uint32_t(0) << (32 - b);
    const uint32_t net = *own & mask, last = net | ~mask;
    for (uint32_t h = net + 1; h < last; ++h)
      if (h != *own) out.push_back(ipv4_text(h));
  }
  return out;
}

Json discover_tcp_consoles(const std::string& family) {
  const bool yamaha = family == "yamaha";
  const int port = yamaha ? 49280 : 51325;
  const std::vector<std::string> asks = yamaha ? std::vector<std::string>{"devinfo productname\ndevinfo devicename\n"}
                                               : std::vector<std::string>{ah_name_request(), ah_sq_get()};
  const std::vector<std::string> hosts = sweep_hosts(host::lan_prefixes());
  // Sized before the threads start and never resized while they run; each worker writes only the
  // slots it drew, so no lock is needed.
  std::vector<std::optional<std::pair<std::string, bool>>> results(hosts.size());
  std::atomic<size_t> next{0};
  std::map<std::string, std::string> sq;
  std::thread sq_thread;
  if (!yamaha)
    sq_thread = std::thread([&sq] {
      // Runs beside the sweep and writes sq, which must not be read before the join below.
      platform::name_thread("console-sq");
      sq = _ah_find_sq(1.5);
    });
  std::vector<std::thread> workers;
  const size_t n_workers = std::min<size_t>(128, hosts.size());
  for (size_t w = 0; w < n_workers; ++w)
    workers.emplace_back([&] {
      platform::name_thread("console-sweep");
      // The atomic increment hands out each index once, so fast workers take over what slow ones
      // have not reached.
      for (size_t i; (i = next++) < hosts.size();) {
        try {
          results[i] = _tcp_probe(hosts[i], port, asks, yamaha ? nullptr : ah_stop);
        } catch (...) {
          dbg("console sweep");
        }
      }
    });
  for (auto& t : workers) t.join();
  if (sq_thread.joinable()) sq_thread.join();

  std::vector<std::pair<std::string, Json>> listed;  // key, entry
  // The first entry for a key stays. A Yamaha desk reached on two addresses shows once if its name
  // and model agree; without a name, its address stands in and keeps the keys apart.
  auto add = [&](const std::string& key, Json entry) {
    for (const auto& [k, e] : listed)
      if (k == key) return;
    listed.emplace_back(key, std::move(entry));
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!results[i]) continue;
    const std::string& ip = hosts[i];
    const auto& [reply, reset] = *results[i];
    if (yamaha) {
      const auto info = yamaha_devinfo(reply);
      if (info.empty()) continue;
      const std::string product = info.count("productname") ? info.at("productname") : "";
      const std::string device = info.count("devicename") ? info.at("devicename") : "";
      Json e{{"ip", ip}, {"name", device.empty() ? ip : device}, {"model", "Yamaha " + product}, {"fw", ""}};
      // A desk with no known scene addresses is still listed, but marked, so the user can see it
      // was found.
      if (_yamaha_scene_addrs(product).empty()) {
        e["model"] = e["model"].get<std::string>() + " (not supported yet)";
        e["unsupported"] = true;
      }
      add(e["name"].get<std::string>() + "\n" + e["model"].get<std::string>(), e);
      continue;
    }
    const auto model = _ah_identify(reply, reset);
    // The desk's own UDP answer outranks what the TCP bytes suggest; those only tell whether it is
    // busy.
    if (auto it = sq.find(ip); it != sq.end()) {
      const bool busy = model && model->find("busy") != std::string::npos;
      add(ip, Json{{"ip", ip},
                   {"name", it->second},
                   {"model", std::string("Allen & Heath") + (busy ? " (busy: another app is connected)" : "")},
                   {"fw", ""}});
      // Taken out so that the loop after this one sees only SQ desks the TCP pass did not list.
      sq.erase(it);
      continue;
    }
    if (!model) continue;
    const std::string label = host_label(ip);
    // Without a reverse name the model serves, cut before its bracket: "Allen & Heath desk (busy:
    // ...)" becomes "Allen & Heath desk".
    const std::string name = label.empty() ? model->substr(0, model->find(" (")) : label;
    // With a host label, one desk reached by several addresses is listed once; without one, only
    // the address tells desks apart.
    add(label.empty() ? ip : lower(label) + "\n" + *model,
        Json{{"ip", ip}, {"name", name}, {"model", *model}, {"fw", ""}});
  }
  // These answered the UDP search but gave no usable TCP result or lie outside the swept range.
  for (const auto& [ip, model] : sq) {
    bool present = false;
    for (const auto& [k, e] : listed) present = present || e["ip"] == ip;
    if (!present) listed.emplace_back(ip, Json{{"ip", ip}, {"name", model}, {"model", "Allen & Heath"}, {"fw", ""}});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    const std::string ia = a.second["ip"], ib = b.second["ip"];
    if (ia == "127.0.0.1" || ib == "127.0.0.1") return ia == "127.0.0.1" && ib != "127.0.0.1";
    return ipv4(ia).value_or(0) < ipv4(ib).value_or(0);
  });
  Json out = Json::array();
  for (auto& [k, e] : listed) out.push_back(std::move(e));
  return out;
}

// Asks one address and returns the first text that comes back under it, cut to 60 bytes. Other
// messages are read and dropped until the time is up.
std::optional<std::string> _osc_query(const std::string& host, int port, const std::string& address, double timeout) {
  if (host.empty()) return std::nullopt;
  std::unique_ptr<platform::UdpSocket> s;
  try {
    s = std::make_unique<platform::UdpSocket>("", 0);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!s->send_to(host, port, _osc_enc(address))) return std::nullopt;
  const auto until = Clock::now() + std::chrono::duration<double>(timeout);
  std::string buf, from;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    // Waits only for the time left, so a stream of unrelated messages cannot push the deadline
    // back.
    const auto got = s->recv_from(buf, from, 8192, static_cast<double>(left) / 1000);
    if (got == platform::UdpSocket::Recv::timeout) continue;
    if (got != platform::UdpSocket::Recv::data) break;
    auto m = _osc_dec(buf);
    if (m && m->address == address)
      if (auto text = osc_text(*m)) return text->substr(0, 60);
  }
  return std::nullopt;
}

}  // namespace tess::console
