/*
 * Finds the IPv4 addresses this host can be reached on and picks one for the gear and one for the
 * phone link. build() runs the replaceable NetSources outside NET_MUTEX and makes a Snapshot,
 * which snapshot() caches; the address, prefix and adapter lists are read from it, and the
 * choosing functions work on those lists. The operator's choice sits in PHONE_NET and in a JSON
 * file, and is compared with the current addresses when used, so an adapter that is gone for a
 * while does not erase it.
 */
#include "host/network_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/env.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "http/pairing.h"
#include "platform/thread_name.h"

namespace tess::host {
namespace {

// Seconds a snapshot counts as fresh. An older one is still handed out while its replacement is
// built.
constexpr double CACHE_S = 10.0;
constexpr const char* PHONE_NET_FILE = "phone_net.json";

// Shared as pointer to const, so a reader keeps its list when CACHE moves on. After build(), ips
// is filtered, ordered and not empty, while listing stays as the source gave it, for prefixes,
// kinds and names.
struct Snapshot {
  std::vector<std::string> ips;
  std::vector<ListedAddress> listing;
  double made = 0;
};

// Held for copies and swaps only; the source functions may block and run outside it.
Mutex NET_MUTEX;
NetSources SOURCES GUARDED_BY(NET_MUTEX) = default_net_sources();
std::shared_ptr<const Snapshot> CACHE GUARDED_BY(NET_MUTEX);
PhoneNet PHONE_NET GUARDED_BY(NET_MUTEX);

using core::mono_seconds;
using core::trim;

bool starts(const std::string& s, const char* p) {
  return s.rfind(p, 0) == 0;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Copies the functions so that callers can run them unlocked while set_net_sources() replaces
// them.
NetSources sources() {
  MutexLock hold(NET_MUTEX);
  return SOURCES;
}

// An empty HOST_IP counts as unset. A set one is not compared with lan_ips(), so it may name an
// address the listing lacks.
std::optional<std::string> host_ip_env(const NetSources& s) {
  if (!s.env) return std::nullopt;
  auto v = s.env("HOST_IP");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Turns an unset function or an exception into an empty result, so one failing source does not
// stop the others.
template <class T>
T call_or(const std::function<T()>& fn, const char* what) {
  if (!fn) return {};
  try {
    return fn();
  } catch (...) {
    dbg(what);
    return {};
  }
}

Snapshot build(const NetSources& s) {
  Snapshot snap;
  snap.listing = call_or(s.listing, "net listing");
  // Link-local addresses of virtual adapters (a Bluetooth PAN, a VM switch) are never
  // reachable from a phone; those of real adapters are a DHCP-less show network.
  const bool kinds_known =
      std::any_of(snap.listing.begin(), snap.listing.end(), [](const ListedAddress& a) { return !a.kind.empty(); });
  for (const ListedAddress& a : snap.listing) {
    if (a.ip.empty() || starts(a.ip, "127.")) continue;
    // Once one entry has a kind, a link-local entry without a kind is kept too; only "virtual"
    // drops it.
    if (starts(a.ip, "169.254.") && (!kinds_known || a.kind == "virtual")) continue;
    if (!contains(snap.ips, a.ip)) snap.ips.push_back(a.ip);
  }
  // Asked only when the listing left nothing usable. These addresses carry no kind, so link-local
  // ones are dropped.
  if (snap.ips.empty()) {
    for (const std::string& ip : call_or(s.host_name_addrs, "net host name"))
      if (!starts(ip, "127.") && !starts(ip, "169.254.") && !contains(snap.ips, ip)) snap.ips.push_back(ip);
  }
  std::optional<std::string> route;
  if (s.route_source) {
    try {
      route = s.route_source("8.8.8.8", 80);
    } catch (...) {
      dbg("net default route");
    }
  }
  if (route && !route->empty() && !starts(*route, "127.")) {
    // Erasing before inserting moves the route address to the front without a duplicate; it is
    // added even if the listing lacked it.
    snap.ips.erase(std::remove(snap.ips.begin(), snap.ips.end(), *route), snap.ips.end());
    snap.ips.insert(snap.ips.begin(), *route);
  }
  // preferred_ip() calls front() on this list, so it must not be empty.
  if (snap.ips.empty()) snap.ips.emplace_back("127.0.0.1");
  // Taken after the sources have run, so a slow build does not shorten the snapshot's life.
  snap.made = mono_seconds();
  return snap;
}

std::atomic<bool> REFRESHING{false};
// Moves with every set_net_sources: a refresh of the old sources is dropped.
std::atomic<long> SOURCES_GEN{0};

// At an age of 4 s the cache is returned as it is; at 12 s the old list is returned and a
// background refresh starts. Only without a cache does the caller wait for build().
std::shared_ptr<const Snapshot> snapshot() {
  std::shared_ptr<const Snapshot> stale;
  {
    MutexLock hold(NET_MUTEX);
    if (CACHE && !CACHE->ips.empty() && mono_seconds() - CACHE->made < CACHE_S) return CACHE;
    if (CACHE && !CACHE->ips.empty()) stale = CACHE;
  }
  if (stale) {
    // Answered from the old list and rebuilt behind: the host-name lookup may wait on a name
    // server that never answers, and the status payload asks for the addresses.
    if (!REFRESHING.exchange(true)) {
      try {
        std::thread([gen = SOURCES_GEN.load()] {
          platform::name_thread("net-refresh");
          try {
            auto fresh = std::make_shared<const Snapshot>(build(sources()));
            MutexLock hold(NET_MUTEX);
            // set_net_sources() moves the generation under the same mutex, so a list begun before
            // a swap cannot replace what came after it.
            if (SOURCES_GEN.load() == gen) CACHE = fresh;
          } catch (...) {
            dbg("net refresh");
          }
          // Also reached after a caught failure; a flag left set would block later refreshes.
          REFRESHING.store(false);
        }).detach();
      } catch (...) {
        // std::thread throws when no thread can be started, and then nobody else would clear the
        // flag.
        REFRESHING.store(false);
      }
    }
    return stale;
  }
  // The first list is built here (the warm start asks for it before any request does),
  // outside the lock: the listing may run system commands.
  auto fresh = std::make_shared<const Snapshot>(build(sources()));
  MutexLock hold(NET_MUTEX);
  CACHE = fresh;
  return fresh;
}

// sa must be an AF_INET address; the caller checks the family first.
std::string ipv4_of(const sockaddr* sa) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// Sets no host-name, route or device source, and callers take those as no answer. Entries have no
// kind, so build() drops link-local ones.
NetSources default_net_sources() {
  NetSources s;
  s.listing = [] {
    std::vector<ListedAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // ifa_addr may be null for an interface without an address, so it is tested before its
      // family is read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      ListedAddress e;
      e.ip = ipv4_of(a->ifa_addr);
      if (a->ifa_netmask)
        e.prefix = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
      e.name = a->ifa_name ? a->ifa_name : "";
      out.push_back(std::move(e));
    }
    freeifaddrs(list);
    return out;
  };
  s.env = core::env_text;
  return s;
}

void set_net_sources(NetSources s) {
  MutexLock hold(NET_MUTEX);
  SOURCES = std::move(s);
  SOURCES_GEN.fetch_add(1);
  CACHE.reset();
}

std::vector<std::string> lan_ips() {
  return snapshot()->ips;
}

// Both lists come from one snapshot. The first listing entry with a prefix in 0..32 wins; a route
// address that is not listed gets 24.
std::map<std::string, int> lan_prefixes() {
  auto snap = snapshot();
  std::map<std::string, int> out;
  for (const std::string& ip : snap->ips) {
    int bits = 24;
    for (const ListedAddress& a : snap->listing)
      if (a.ip == ip && a.prefix >= 0 && a.prefix <= 32) {
        bits = a.prefix;
        break;
      }
    out[ip] = bits;
  }
  return out;
}

// Wireless is tried first, so "USB Wireless LAN" ranks 2. The word boundaries let "LAN 2" match as
// wired but not "VLAN".
int _name_rank(const std::string& name) {
  static const std::regex wireless(R"(wi-?fi|wireless|wlan|802\.?11|airport)", std::regex::icase);
  static const std::regex wired(R"(ethernet|thunderbolt|\blan\b|dock|usb)", std::regex::icase);
  if (std::regex_search(name, wireless)) return 2;
  if (std::regex_search(name, wired)) return 0;
  return 1;
}

// Remembers the last port line until a device line uses it up, even one with an empty name. A
// repeated device keeps its first port.
std::map<std::string, std::string> _hardware_port_names(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string port;
  size_t start = 0;
  // With <=, a last line without a newline is still read; start = end + 1 then passes the size and
  // ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (starts(line, "Hardware Port:"))
      port = trim(line.substr(14));
    else if (starts(line, "Device:") && !port.empty()) {
      const std::string dev = trim(line.substr(7));
      if (!dev.empty()) out.emplace(dev, port);
      port.clear();
    }
  }
  return out;
}

// Orders the addresses wired, unknown, Wi-Fi, virtual. The wired flag means rank 0, so an adapter
// of unknown kind with a wired-looking name has it too.
std::vector<NetAdapter> net_adapters() {
  auto snap = snapshot();
  struct Ranked {
    NetAdapter a;
    int rank;
  };
  std::vector<Ranked> list;
  for (const std::string& ip : snap->ips) {
    if (ip == "127.0.0.1") continue;
    const ListedAddress* found = nullptr;
    for (const ListedAddress& l : snap->listing)
      if (l.ip == ip) {
        found = &l;
        break;
      }
    std::string name = "Network (" + ip + ")";
    int rank = 1;
    if (found) {
      const std::string& k = found->kind;
      const std::string label = k == "wired" ? "Ethernet" : k == "wifi" ? "Wi-Fi" : "Network";
      if (!found->label.empty())
        name = found->label;
      else
        name = found->name.empty() ? label + " (" + ip + ")" : label + " (" + found->name + ")";
      if (k == "wired")
        rank = 0;
      else if (k == "wifi")
        rank = 2;
      else if (k == "virtual")
        rank = 3;
      else
        rank = _name_rank(found->label.empty() ? found->name : found->label);
    }
    list.push_back(Ranked{NetAdapter{name, ip, rank == 0}, rank});
  }
  // Stable, so within a rank the snapshot order holds and the internet-route address leads.
  std::stable_sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<NetAdapter> out;
  for (auto& r : list) out.push_back(std::move(r.a));
  return out;
}

// Empty, loopback and failed answers all become nullopt, so callers can simply go on to their next
// choice.
std::optional<std::string> _src_ip_for(const std::string& dest, int port) {
  auto s = sources();
  if (!s.route_source) return std::nullopt;
  try {
    auto ip = s.route_source(dest, port);
    if (!ip || ip->empty() || starts(*ip, "127.")) return std::nullopt;
    return ip;
  } catch (...) {
    dbg("net route source");
    return std::nullopt;
  }
}

std::optional<std::string> _default_ip() {
  return _src_ip_for("8.8.8.8", 80);
}

std::string preferred_ip(const std::vector<std::string>& device_ips) {
  if (auto env = host_ip_env(sources())) return *env;
  const std::vector<std::string> ips = lan_ips();
  // Votes in order of first vote, so a tie goes to the address seen first.
  std::vector<std::pair<std::string, int>> votes;
  for (const std::string& dev : device_ips) {
    auto src = _src_ip_for(dev);
    if (!src || !contains(ips, *src)) continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *src; });
    if (it == votes.end())
      votes.emplace_back(*src, 1);
    else
      ++it->second;
  }
  if (!votes.empty()) {
    auto best = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it)
      if (it->second > best->second) best = it;
    return best->first;
  }
  if (auto d = _default_ip()) return *d;
  return ips.front();
}

// Without HOST_IP or devices the first wired adapter beats the internet route. Expects the order
// of net_adapters().
std::string gear_ip_default(const std::vector<NetAdapter>& adapters, const std::vector<std::string>& device_ips) {
  if (host_ip_env(sources()) || !device_ips.empty()) return preferred_ip(device_ips);
  for (const NetAdapter& a : adapters)
    if (a.wired) return a.ip;
  return preferred_ip({});
}

std::vector<std::string> known_device_ips() {
  return call_or(sources().device_ips, "net known devices");
}

PhoneNet phone_net() {
  MutexLock hold(NET_MUTEX);
  return PHONE_NET;
}

// A saved address counts only while the host has it: first the phone's, then the gear network's,
// then the guess.
std::string qr_ip() {
  const PhoneNet saved = phone_net();
  const std::vector<std::string> ips = lan_ips();
  if (!saved.ip.empty() && contains(ips, saved.ip)) return saved.ip;
  if (!saved.device_ip.empty() && contains(ips, saved.device_ip)) return saved.device_ip;
  return preferred_ip(known_device_ips());
}

// Loopback does not count as a choice. With two or more addresses, the saved gear address must be
// one of them.
bool net_needs_choice() {
  std::vector<std::string> ips = lan_ips();
  ips.erase(std::remove(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  const std::string device = phone_net().device_ip;
  return ips.size() > 1 && !contains(ips, device);
}

std::string host_url() {
  return "http://" + qr_ip() + ":" + std::to_string(PORT) + "/";
}

// A HOST_IP outside lan_ips() can come back from qr_ip(); it too gets the link without the token.
std::string phone_link(const std::string& wanted) {
  const std::string ip = wanted.empty() ? qr_ip() : wanted;
  if (!contains(lan_ips(), ip)) return host_url();
  return "http://" + ip + ":" + std::to_string(PORT) + "/?k=" + http::remote_token();
}

// A missing file or one that is no JSON object empties both addresses in memory.
void load_phone_net() {
  PhoneNet loaded;
  if (auto j = settings::load(PHONE_NET_FILE); j && j->is_object()) {
    loaded.device_ip = trim(settings::get_string(*j, "device_ip", ""));
    loaded.ip = trim(settings::get_string(*j, "ip", ""));
  }
  MutexLock hold(NET_MUTEX);
  PHONE_NET = loaded;
}

// Takes STORE_LOCK before NET_MUTEX; code that needs both must keep this order. If writing the
// file throws, PHONE_NET keeps its old value.
void save_phone_net(const std::string& device_ip, const std::string& phone_ip) {
  const PhoneNet next{trim(device_ip), trim(phone_ip)};
  // The file and memory change together, so a second setup cannot interleave.
  RecursiveLock store(STORE_LOCK);
  settings::save(PHONE_NET_FILE, Json{{"device_ip", next.device_ip}, {"ip", next.ip}});
  MutexLock hold(NET_MUTEX);
  PHONE_NET = next;
}

PhoneNet store_net_choice(const std::string& device, const std::string& phone) {
  const std::vector<std::string> ips = lan_ips();
  PhoneNet next{trim(device), trim(phone)};
  if (!contains(ips, next.device_ip)) next.device_ip.clear();
  // An empty phone address makes qr_ip() use the gear address, so "same" and a repeated gear
  // address are both stored as empty. device_ip is cleaned first because it is compared here.
  if (next.ip.empty() || next.ip == "same" || !contains(ips, next.ip) || next.ip == next.device_ip) next.ip.clear();
  save_phone_net(next.device_ip, next.ip);
  return next;
}

// Saved addresses the host lacks are sent as empty, while the file keeps them. The object carries
// the pairing token, so its route asks for paired access.
Json net_object() {
  const std::vector<std::string> ips = lan_ips();
  const std::vector<NetAdapter> adapters = net_adapters();
  const PhoneNet saved = phone_net();
  Json prefixes = Json::object();
  for (const auto& [ip, bits] : lan_prefixes()) prefixes[ip] = bits;
  Json list = Json::array();
  for (const NetAdapter& a : adapters) list.push_back(Json{{"name", a.name}, {"ip", a.ip}, {"wired", a.wired}});
  const std::string gear = gear_ip_default(adapters, known_device_ips());
  return Json{{"ips", ips},
              {"prefixes", std::move(prefixes)},
              {"adapters", std::move(list)},
              {"preferred", gear},
              {"gear_ip", gear},
              {"device_ip", contains(ips, saved.device_ip) ? saved.device_ip : ""},
              {"phone_ip", contains(ips, saved.ip) ? saved.ip : ""},
              {"needs_choice", net_needs_choice()},
              {"host_label", http::hello_host_label()},
              {"port", PORT},
              {"token", http::remote_token()}};
}

// Puts the sources, cache and choice back in memory; phone_net.json is not touched.
void reset_net_for_tests() {
  MutexLock hold(NET_MUTEX);
  SOURCES = default_net_sources();
  CACHE.reset();
  PHONE_NET = {};
}

}  // namespace tess::host
