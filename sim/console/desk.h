// One simulated mixing console: what it answers and what it sends on a scene change,
// without sockets (so the replies are unit-tested). Kinds: "x32" (OSC on UDP 10023),
// "wing" (discovery on UDP 2222, OSC on 2223), "yamaha" (RCP lines on TCP 49280) and "ah"
// (MIDI on TCP 51325; an SQ also answers the UDP 51320 search).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::sim::console {

using Json = nlohmann::ordered_json;

// The few OSC pieces a desk needs: strings, int32 and float arguments.
std::string osc_message(const std::string& address, const std::vector<Json>& args = {});
// The address of a message; nullopt when the bytes are no OSC message.
std::optional<std::string> osc_address(std::string_view bytes);

class Desk {
 public:
  // Throws ScenarioError for keys it does not know.
  Desk(const Json& def, const std::string& where);

  const std::string& kind() const { return kind_; }
  const std::string& ip() const { return ip_; }
  // UDP ports it listens on, TCP port it serves (0: none).
  std::vector<int> udp_ports() const;
  int tcp_port() const;
  // A datagram to one of its UDP ports; the replies (to the sender).
  std::vector<std::string> on_datagram(int port, std::string_view bytes);
  // Bytes from a TCP client; the reply. buffer is that connection's own.
  std::string on_tcp(std::string& buffer, std::string_view bytes);
  // Moves to a scene; what every subscriber (OSC) or connection (TCP) is sent.
  std::string change_scene(const Json& event);
  // Whether a second TCP client is turned away (A&H serves one MIDI client).
  bool single_client() const { return kind_ == "ah"; }
  // Scribble-strip colours (X32 "/ch/NN/config/color", WING "/ch/N/col"): channel -> colour
  // index, and every colour write received, in order.
  const std::map<int, int>& strip_colors() const { return strip_colors_; }
  const std::vector<std::pair<int, int>>& color_writes() const { return color_writes_; }

 private:
  std::string scene_report() const;
  std::vector<std::string> on_strip_color(const std::string& addr, std::string_view bytes);

  std::string kind_, ip_, name_, model_, fw_;
  long long scene_ = 0;
  char bank_ = 'a';       // Yamaha TF/DM3: scene_a or scene_b
  int show_control_ = 1;  // X32: 0 cues, 1 scenes, 2 snippets
  std::map<long long, std::string> titles_;
  std::map<int, int> strip_colors_;
  std::vector<std::pair<int, int>> color_writes_;
};

}  // namespace tess::sim::console
