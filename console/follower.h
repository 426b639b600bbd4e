// The console follower: one named thread at a time ("console-follow") that follows the
// console of REMOTE: the OSC follower (X32/M32/WING polled, DiGiCo/S6L style listened to) or
// the TCP feeds (Yamaha RCP, A&H MIDI). Every configuration change replaces it.
#pragma once

#include <optional>
#include <string>

namespace tess::console {

// (Re)starts the follower from REMOTE; nothing runs while following is off.
void start_console_osc();
// Stops it, waiting up to 1.6 s (not when called from the follower itself).
void stop_console_osc();

// host[:port] of osc_addr; the default port when there is none or it does not parse.
std::pair<std::string, int> split_host_port(const std::string& addr, int default_port);

}  // namespace tess::console
