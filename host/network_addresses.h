// The host's LAN addresses and the phone link.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tess::host {

// The host's IPv4 LAN addresses read from the interfaces (no traffic); never empty.
std::vector<std::string> lan_ips();
// Each LAN address with its network prefix length (24 when the mask is unknown).
std::vector<std::pair<std::string, int>> lan_prefixes();
// The address the phone link advertises.
std::string qr_ip();
// "http://{qr_ip()}:{PORT}/", the phone link without token.
std::string host_url();

}  // namespace tess::host
