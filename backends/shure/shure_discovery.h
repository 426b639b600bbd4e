// Finding Shure units: allowed address ranges, the host's adapters and /24 networks, the
// sweep plan, the TCP identity check, the SLPv2 multicast probe and its answers, the cadence.
// Everything here is pure except the functions marked as touching the network.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backends/host_net.h"

namespace tess::backends::shure {

// Private and link-local IPv4 prefixes; discovery adds nothing else.
extern const std::vector<std::string> ALLOWED_PREFIXES;
bool allowed(const std::string& ip);

// Expands configured entries: a/nn networks, a.b.c-d.e-f, a.b.c.d-e, or the entry itself.
std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries);

using backends::_list_ifaces;
using backends::_local_ifaces;
using backends::_order_adapters;
using backends::_virtual_nic;
using backends::Adapter;
using backends::NetEnv;
using backends::prefix24;
using backends::real_net_env;

int _mask_bits(const std::string& mask);
std::vector<Adapter> _parse_ipconfig(const std::string& text);
std::vector<Adapter> _parse_ifconfig(const std::string& text, const std::set<std::string>& wifi_devs);
// Wi-Fi device names from `networksetup -listallhardwareports`.
std::set<std::string> _parse_hardware_ports(const std::string& text);
std::vector<std::string> _detect_local_subnets(const NetEnv& env);
// Local networks, then the network of every known unit not yet covered, in table order.
std::vector<std::string> _sweep_subnets(const std::vector<std::string>& local,
                                        const std::vector<std::string>& known_ips);
// Addresses .1 to .254 of each network, in plan order.
std::vector<std::string> sweep_addresses(const std::vector<std::string>& plan);

// What a sweep or a multicast answer found.
struct FoundUnit {
  std::string ip;
  std::string model;
  std::string device_id;
  std::string cid;
  std::optional<int> num_bays;
  bool num_bays_locked = false;
};

// The identity a unit's reply to GET DEVICE_NAME / DEVICE_ID / MODEL gives.
FoundUnit parse_identity_reply(const std::string& ip, const std::string& text);

// The two SLPv2 service requests (service type "service:shure" and the directory agent).
std::string slp_request(std::string_view service_type);
inline constexpr const char* SLP_GROUP = "239.255.254.253";
inline constexpr int SLP_PORT = 8427;
inline constexpr size_t SLP_DATAGRAM_MAX = 2048;

struct SlpAnswer {
  enum class Kind { ignore, accept, defer } kind = Kind::ignore;
  FoundUnit unit;
  // A Service Reply without model, name or component ID: its first URL, to ask for them.
  std::string url;
};
// Model, device ID and cid from an attribute text; false when it holds none of them.
bool read_slp_attributes(const std::string& text, FoundUnit& unit);
// The first URL of an SLPv2 Service Reply, or empty.
std::string slp_reply_url(std::string_view datagram);
// An SLPv2 Attribute Request for every attribute of url (RFC 2608, section 10.3).
std::string slp_attr_request(const std::string& url, uint16_t xid);
// The attribute list of an Attribute Reply to xid without error, as ASCII text.
std::optional<std::string> slp_attr_reply(std::string_view datagram, uint16_t xid);
// One received datagram from `sender`; local addresses (and 127.0.0.1) are ignored.
SlpAnswer handle_datagram(std::string_view data, const std::string& sender, const std::set<std::string>& local);
// Model from an acn-fctn attribute value ("PSM1000_TX" -> "P10T", "ULXD4D_RX" -> "ULXD4D").
std::string slp_model(const std::string& attr);

// Scan cadence: after a scan with (or without) something missing, how long to wait.
// missing_count is the run of consecutive scans with something missing.
double next_scan_wait(bool missing, int& missing_count);

}  // namespace tess::backends::shure
