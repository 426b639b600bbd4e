// Device identity: a stable identifier per unit that follows it across address changes, and
// the pass that moves a unit's show data to its new channel keys when its address changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::backends::identity {

inline constexpr const char* IDENTITY_FILE = "identity.json";
inline constexpr double MAC_CACHE_S = 30.0;

// Device IDs that the backends use as placeholders; they identify nothing.
extern const std::vector<std::string> GENERIC_IDS;

// (old channel key, new channel key) pairs, applied as one batch.
using KeyMoves = std::vector<std::pair<std::string, std::string>>;

// Show data keyed by channel key lives in higher modules; each registers at boot how its
// data follows a batch of moves. Movers run in registration order under STORE_LOCK, or
// after it is released when `under_store_lock` is false (a database of its own).
void add_key_mover(std::function<void(const KeyMoves&)> mover, bool under_store_lock = true);
// The host's own IPv4 addresses (set at boot from the network-address module).
void set_host_addresses_source(std::function<std::vector<std::string>()> source);

// The identity pass over a merged status map; never fails.
void reconcile_identity(const Json& status);
// "cid:", "sn:", "mac:" or "did:" and the value; nullopt when the unit has none.
std::optional<std::string> _device_uid(const std::string& ip, const Json& device);
// The unit's MAC address from the host's ARP table, only on the host's own /24 networks.
std::optional<std::string> _device_mac(const std::string& ip);
// The first MAC-looking text (six groups of 1 or 2 hex digits, ":" or "-"), normalised;
// nullopt for the broadcast and the all-zero address.
std::optional<std::string> _mac_from_text(const std::string& text);
std::vector<std::string> _host_subnets();
// Applies a batch through every registered mover (equal pairs dropped).
void _migrate_batch(const KeyMoves& moves);

// Test seams: the ARP table text for an address, the movers and the MAC cache forgotten.
void set_arp_reader_for_tests(std::function<std::string(const std::string& ip)> reader);
void reset_for_tests();

}  // namespace tess::backends::identity
