// The host's own IPv4 side, shared by every backend that sweeps or listens: adapters,
// host-name addresses, the route toward an address, /24 networks and sweep targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
namespace tess::backends {

std::optional<uint32_t> parse_ipv4(const std::string& text);
std::string ipv4_text(uint32_t v);
// "a.b.c" of an address; empty when it is not dotted IPv4.
std::string prefix24(const std::string& ip);

struct Adapter {
  std::string ip;
  int prefix = 24;
  std::string kind;  // "wired", "wifi" or "virtual"
  std::string name;
  bool operator==(const Adapter&) const = default;
};

bool _virtual_nic(const std::string& name);
// Drops 127.x and sorts wired, Wi-Fi, virtual, other (stable within a kind).
std::vector<Adapter> _order_adapters(std::vector<Adapter> list);
// The host's IPv4 adapters, read from the system (no traffic).
std::vector<Adapter> _local_ifaces();
// The same in the system's listing order (loopback included), kinds read from sys_net
// (normally /sys/class/net).
std::vector<Adapter> _list_ifaces(const std::filesystem::path& sys_net);

// What the backends ask of the host; tests give their own.
struct NetEnv {
  std::function<std::vector<Adapter>()> local_ifaces;
  // Every IPv4 address the host's own name resolves to.
  std::function<std::vector<std::string>()> host_name_addrs;
  // The local address the system would use toward ip:port (a UDP connect, nothing sent).
  std::function<std::optional<std::string>(const std::string& ip, int port)> route_source;
  std::function<std::optional<std::string>(const char* name)> env;
  // The addresses of the host's adapters alone, without telling their kinds (no pattern
  // matching, so cheap and safe to call from any thread at any time).
  std::function<std::vector<std::string>()> adapter_addrs;
};
NetEnv real_net_env();
// env with every unset member taken from the host.
NetEnv with_host_defaults(NetEnv env);

// The host's own addresses: 127.0.0.1, every adapter address (adapter_addrs, else
// local_ifaces) and every address of the host name, without duplicates. Datagrams from them are our own (or another
// local program's).
std::vector<std::string> own_ipv4_addrs(const NetEnv& env);
// The /24 networks of the own addresses, leaving out 127.x and 169.254.x, first seen first.
std::vector<std::string> own_subnets24(const std::vector<std::string>& own);
// 10/8, 172.16/12, 192.168/16 or 169.254/16: the address ranges a show network uses.
bool _private_ipv4(const std::string& ip);
// The adapter addresses discovery multicasts and broadcasts from, one by one: every private
// adapter (adapter_addrs, else local_ifaces), whichever carries the default route.
std::vector<std::string> discovery_addrs(const NetEnv& env);
// Live mode before any receiver: the adapters discovery asks on, [{"name", "ip"}]; an empty
// array when nothing is listed.
Json searching_adapters();
// A datagram socket bound to ip (port 0) whose multicast leaves by that adapter; -1 on failure.
int multicast_socket_on(const std::string& ip, unsigned char ttl);
// Host numbers 1 to 254 of every network, leaving out the own addresses.
std::vector<std::string> sweep_hosts(const std::vector<std::string>& subnets, const std::vector<std::string>& own);

}  // namespace tess::backends
