/*
 * Reads the host's IPv4 adapters, names and routes, and works out which addresses to send from and
 * which hosts to sweep. Most functions reach the system through the callbacks in NetEnv:
 * real_net_env() fills them from the host, and with_host_defaults() fills just the unset ones, so
 * the same logic runs on supplied data. own_subnets24() reduces a list of addresses to networks,
 * and sweep_hosts() expands networks back into hosts. Failed lookups give empty or partial
 * results.
 */
#include "backends/host_net.h"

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
#include <regex>
#include <set>
#include <system_error>

#include "core/debug_log.h"
#include "core/env.h"
#include "platform/udp_socket.h"

namespace tess::backends {

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t v) {
  in_addr a{};
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The first pattern may match anywhere in the name, the second only at its start, because short
// prefixes such as "ap1" would otherwise hit unrelated names. Both ignore case and are compiled
// once, on first use.
bool _virtual_nic(const std::string& name) {
  static const std::regex anywhere(
      "vEthernet|WSL|Hyper-V|Default Switch|VirtualBox|VMware|Loopback|Bluetooth|TAP|Tailscale|ZeroTier|VPN|"
      "WireGuard|Npcap|Docker",
      std::regex::icase);
  static const std::regex start("^(utun|bridge|vmnet|awdl|llw|gif|stf|anpi|ap[0-9])", std::regex::icase);
  return std::regex_search(name, anywhere) || std::regex_search(name, start);
}

std::vector<Adapter> _order_adapters(std::vector<Adapter> list) {
  list.erase(std::remove_if(list.begin(), list.end(), [](const Adapter& a) { return a.ip.rfind("127.", 0) == 0; }),
             list.end());
  auto rank = [](const Adapter& a) {
    return a.kind == "wired" ? 0 : a.kind == "wifi" ? 1 : a.kind == "virtual" ? 2 : 3;
  };
  // A stable sort keeps the system's order within a kind, so the first wired adapter listed stays
  // first.
  std::stable_sort(list.begin(), list.end(), [&](const Adapter& a, const Adapter& b) { return rank(a) < rank(b); });
  return list;
}

std::vector<Adapter> _local_ifaces() {
  return _order_adapters(_list_ifaces("/sys/class/net"));
}

// Gives one entry per IPv4 address of an interface that is up, so an interface with two addresses
// appears twice. If something throws, the adapters read so far are still returned.
std::vector<Adapter> _list_ifaces(const std::filesystem::path& sys_net) {
  // Linux reads the adapters directly; the system tables say which ones are radios and
  // which have no hardware behind them.
  std::vector<Adapter> out;
  try {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      int prefix = 24;
      if (a->ifa_netmask)
        prefix = std::popcount(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
      const std::string name = a->ifa_name ? a->ifa_name : "";
      namespace fs = std::filesystem;
      std::error_code ec;
      const fs::path sys = sys_net / name;
      std::string kind = "wired";
      // The radio check comes first, so a wireless adapter stays "wifi" even if its name matches a
      // virtual pattern. Without a device entry under sys_net the adapter counts as virtual. The
      // error_code overload makes a failed lookup read as absent instead of throwing.
      if (fs::exists(sys / "wireless", ec))
        kind = "wifi";
      else if (_virtual_nic(name) || !fs::exists(sys / "device", ec))
        kind = "virtual";
      out.push_back(Adapter{ipv4_text(ip), prefix, kind, name});
    }
    freeifaddrs(list);
  } catch (...) {
    dbg("local ifaces");
  }
  return out;
}

NetEnv real_net_env() {
  NetEnv env;
  env.local_ifaces = [] { return _local_ifaces(); };
  env.host_name_addrs = [] {
    std::vector<std::string> out;
    char host[256] = {0};
    // One byte is held back so the zeroed buffer stays terminated even if the name is cut short.
    if (gethostname(host, sizeof host - 1) != 0) return out;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid. The resolver
    // can repeat an address per socket type; own_ipv4_addrs() drops the repeats.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a; a = a->ai_next)
      out.push_back(ipv4_text(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)));
    freeaddrinfo(res);
    return out;
  };
  env.route_source = [](const std::string& ip, int port) -> std::optional<std::string> {
    auto target = parse_ipv4(ip);
    if (!target) return std::nullopt;
    try {
      platform::UdpSocket s("", 0);
      // A UDP connect only picks the route and the source address; no datagram leaves.
      if (!s.connect(ipv4_text(*target), port)) return std::nullopt;
      std::string local = s.local_ip();
      if (local.empty()) return std::nullopt;
      return local;
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  };
  env.adapter_addrs = [] {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next)
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP))
        out.push_back(ipv4_text(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr)));
    freeifaddrs(list);
    return out;
  };
  env.env = core::env_nonempty;
  return env;
}

std::string prefix24(const std::string& ip) {
  if (!parse_ipv4(ip)) return "";
  return ip.substr(0, ip.rfind('.'));
}

NetEnv with_host_defaults(NetEnv env) {
  const NetEnv real = real_net_env();
  // A caller that gives its own adapters gives their addresses with them.
  if (!env.local_ifaces && !env.adapter_addrs) env.adapter_addrs = real.adapter_addrs;
  // Must stay after the adapter_addrs line, which tests whether the caller left local_ifaces
  // unset. Filled earlier, it would look like the caller's own and the host's adapter_addrs would
  // not be used.
  if (!env.local_ifaces) env.local_ifaces = real.local_ifaces;
  if (!env.host_name_addrs) env.host_name_addrs = real.host_name_addrs;
  if (!env.route_source) env.route_source = real.route_source;
  if (!env.env) env.env = real.env;
  return env;
}

namespace {

// Every adapter address of env (adapter_addrs, else local_ifaces) to add, in order.
void each_adapter_addr(const NetEnv& env, const std::function<void(const std::string&)>& add) {
  // The callbacks may throw. Addresses already passed to add stay, and a failing adapter_addrs
  // does not fall back to local_ifaces.
  try {
    if (env.adapter_addrs) {
      for (const auto& ip : env.adapter_addrs()) add(ip);
    } else if (env.local_ifaces) {
      for (const auto& a : env.local_ifaces()) add(a.ip);
    }
  } catch (...) {
    dbg("own addresses: adapters");
  }
}

}  // namespace

// Loopback comes first, then adapters, then host name, and text that is not IPv4 is dropped. The
// two sources are guarded separately, so a failing adapter list still leaves the host-name
// addresses.
std::vector<std::string> own_ipv4_addrs(const NetEnv& env) {
  std::vector<std::string> out{"127.0.0.1"};
  auto add = [&](const std::string& ip) {
    if (parse_ipv4(ip) && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  };
  each_adapter_addr(env, add);
  try {
    if (env.host_name_addrs)
      for (const auto& ip : env.host_name_addrs()) add(ip);
  } catch (...) {
    dbg("own addresses: host name");
  }
  return out;
}

bool _private_ipv4(const std::string& ip) {
  const auto v = parse_ipv4(ip);
  if (!v) return false;
  // Each shift keeps only the network bits. For 172.16/12 that is the top 12: 172.16 and 172.31
  // both give (172 << 4) | 1 = 2753, while 172.32 gives 2754 and fails.
  return (*v >> 24) == 10 || (*v >> 20) == ((172u << 4) | 1) || (*v >> 16) == ((192u << 8) | 168) ||
         (*v >> 16) == ((169u << 8) | 254);
}

// Loopback drops out because 127.x is not in a private range. The order is that of the adapter
// source, with repeats removed.
std::vector<std::string> discovery_addrs(const NetEnv& env) {
  std::vector<std::string> out;
  each_adapter_addr(env, [&](const std::string& ip) {
    if (_private_ipv4(ip) && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  });
  return out;
}

// On success the caller owns the descriptor and must close it; a failed bind or option closes it
// here before returning -1. The port is left at 0, so the system picks one.
int multicast_socket_on(const std::string& ip, unsigned char ttl) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &local.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> own_subnets24(const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const auto& ip : own) {
    if (ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0) continue;
    const std::string p = prefix24(ip);
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// 0 and 255 are skipped as the network and broadcast numbers of a /24. Two networks give at most
// 508 hosts, less the own addresses.
std::vector<std::string> sweep_hosts(const std::vector<std::string>& subnets, const std::vector<std::string>& own) {
  const std::set<std::string> skip(own.begin(), own.end());
  std::vector<std::string> out;
  out.reserve(subnets.size() * 254);
  for (const auto& net : subnets)
    for (int i = 1; i <= 254; ++i) {
      std::string ip = net + "." + std::to_string(i);
      if (!skip.count(ip)) out.push_back(std::move(ip));
    }
  return out;
}

Json searching_adapters() {
  Json out = Json::array();
  try {
    NetEnv env;
    // Leaving adapter_addrs unset makes discovery_addrs() use local_ifaces, so the result keeps
    // the wired, Wi-Fi, virtual order. An address missing from the separate adapters listing is
    // left out.
    env.local_ifaces = [] { return _local_ifaces(); };
    const std::vector<Adapter> adapters = _local_ifaces();
    for (const std::string& ip : discovery_addrs(env))
      for (const Adapter& a : adapters)
        if (a.ip == ip) {
          out.push_back(Json{{"name", a.name}, {"ip", ip}});
          break;
        }
  } catch (...) {
    dbg("searching adapters");
  }
  return out;
}

}  // namespace tess::backends
