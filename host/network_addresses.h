// The host's LAN addresses and adapters, the gear-network and phone-address guesses, the
// operator's choice ("phone_net.json") and the phone link.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess::host {

// One IPv4 address of an interface listing; kind "wired", "wifi", "virtual" or "" (unknown).
struct ListedAddress {
  std::string ip;
  int prefix = 24;
  std::string kind;
  std::string name;   // the interface ("eth0", "en5")
  std::string label;  // the system's own name for the adapter (macOS hardware port), shown as is
};

// A picker entry.
struct NetAdapter {
  std::string name;
  std::string ip;
  bool wired = false;
  bool operator==(const NetAdapter&) const = default;
};

// What the address functions ask of the system. Boot fills it from the adapter enumeration
// of the gear backends; tests give their own. An empty member yields nothing.
struct NetSources {
  std::function<std::vector<ListedAddress>()> listing;
  std::function<std::vector<std::string>()> host_name_addrs;
  // The local address the system would use toward ip:port (UDP connect, nothing sent).
  std::function<std::optional<std::string>(const std::string& ip, int port)> route_source;
  // The addresses of the active backend's devices, in its order.
  std::function<std::vector<std::string>()> device_ips;
  std::function<std::optional<std::string>(const char* name)> env;
};
// Replaces the sources and drops the address cache.
void set_net_sources(NetSources sources);
// Until boot sets better ones: getifaddrs without kinds, the process environment.
NetSources default_net_sources();

// IPv4 LAN addresses, the internet-route address first; never empty. Cached 10 s.
std::vector<std::string> lan_ips();
// Address -> prefix bits for every address of lan_ips(); 24 when unknown.
std::map<std::string, int> lan_prefixes();
std::vector<NetAdapter> net_adapters();
std::string preferred_ip(const std::vector<std::string>& device_ips);
std::string gear_ip_default(const std::vector<NetAdapter>& adapters, const std::vector<std::string>& device_ips);
// The known devices' addresses (empty on any failure).
std::vector<std::string> known_device_ips();
std::string qr_ip();
bool net_needs_choice();
// "http://{qr_ip()}:{PORT}/", the phone link without token.
std::string host_url();
// The link for ip (qr_ip() when empty): with the pairing token only for a LAN address of
// this host, else host_url().
std::string phone_link(const std::string& ip);
std::optional<std::string> _src_ip_for(const std::string& dest, int port = 9);
std::optional<std::string> _default_ip();
// macOS `networksetup -listallhardwareports`: device -> hardware port ("en5" -> "USB 10/100/1000 LAN").
std::map<std::string, std::string> _hardware_port_names(const std::string& text);
// Name ranks used when an address has no known kind: 0 wired-looking, 2 wireless, else 1.
int _name_rank(const std::string& name);

struct PhoneNet {
  std::string device_ip;
  std::string ip;
};
void load_phone_net();
void save_phone_net(const std::string& device_ip, const std::string& phone_ip);
PhoneNet phone_net();
// The /net/setup rule: trims, keeps only this host's addresses; returns what was stored.
PhoneNet store_net_choice(const std::string& device, const std::string& phone);
// The network object of GET /net (without host label and token, which the route adds).
Json net_object();

void reset_net_for_tests();

}  // namespace tess::host
