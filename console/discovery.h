// Finding the show's mixing consoles: X32/M32 (OSC on UDP 10023), WING (UDP 2222), Yamaha
// (RCP on TCP 49280) and A&H dLive / Avantis / SQ (MIDI on TCP 51325, SQ's UDP 51320).
// Read-only: only identification queries are sent. The reply parsers are pure, so they are
// tested without a network; the scans themselves run in the show-network tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::console {

struct Datagram {
  std::string data;
  std::string ip;
  int port = 0;
};

// Sends every payload to 255.255.255.255:port from a socket on each LAN address, then
// collects replies until the time-out.
std::vector<Datagram> _bcast(int port, const std::vector<std::string>& payloads, double timeout = 1.2);

// Console entries {"ip", "name", "model", "fw"} from the replies, sorted by address text.
Json x32_entries(const std::vector<Datagram>& replies);
Json wing_entries(const std::vector<Datagram>& replies);
Json discover_consoles(double timeout = 1.2);
Json discover_wing(double timeout = 1.2);

// A console name as the settings keep it: valid UTF-8 without control characters, cut to 40
// bytes at a character boundary ("FOH X32 (A)", "Mon+IEM 1/2" and "Bühne" stay as they are).
std::string clean_desk_name(std::string_view raw);
// The name with only ASCII letters, digits, "_", " ", "." and "-" left (the form older
// versions saved): a saved name and a desk's name match when their keys do.
std::string desk_name_key(const std::string& name);

// The A&H byte strings.
std::string ah_sysex_header();
std::string ah_name_request();
std::string ah_sq_get();
std::optional<std::string> _ah_identify(const std::string& reply, bool reset);
// SQ broadcast replies: address -> model ("SQ-5").
std::map<std::string, std::string> sq_models(const std::vector<Datagram>& replies);
std::map<std::string, std::string> _ah_find_sq(double timeout = 1.5);

// (reply, far end hung up), or nullopt when no connection.
using ProbeStop = bool (*)(const std::string& reply);
std::optional<std::pair<std::string, bool>> _tcp_probe(const std::string& ip, int port,
                                                       const std::vector<std::string>& asks, ProbeStop stop,
                                                       double wait = 0.4);
// The devinfo key/value pairs of a Yamaha reply.
std::map<std::string, std::string> yamaha_devinfo(const std::string& reply);
// "127.0.0.1" first, then every host of each (address, prefix) network widened to /22 at
// least, without the computer's own address.
std::vector<std::string> sweep_hosts(const std::map<std::string, int>& prefixes);
// Entries for "yamaha" or "ah".
Json discover_tcp_consoles(const std::string& family);

// One query, the first 60 characters of a text reply at the same address, or nullopt.
std::optional<std::string> _osc_query(const std::string& host, int port, const std::string& address,
                                      double timeout = 0.6);

}  // namespace tess::console
