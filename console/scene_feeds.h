// The TCP scene feeds: what a Yamaha desk (RCP text lines) and an A&H desk (MIDI bytes)
// send, turned into console scene numbers. Pure: no sockets; the client feeds chunks in
// and sends the replies it is handed back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::console {

struct DeskScene {
  long long number = 0;
  std::optional<std::string> name;
  bool event = false;  // a recall event (not a state report)
  bool operator==(const DeskScene&) const = default;
};

// A console title for one of its scenes (lockstep renames its placeholder scene with it).
struct DeskTitle {
  long long number = 0;
  std::optional<std::string> title;
  bool operator==(const DeskTitle&) const = default;
};

// A line longer than this without a line end is thrown away.
inline constexpr size_t RCP_BUFFER_MAX = 65536;

std::vector<std::string> _split_quoted(std::string_view line);
// Scene addresses by product name (upper-cased prefix): TF/DM3 scene_a + scene_b, CL/QL and
// RIVAGE engines MIXER:Lib/Scene, anything else none (not supported).
std::vector<std::string> _yamaha_scene_addrs(const std::string& product);
bool _is_rivage(const std::string& product);
std::optional<DeskScene> _yamaha_scene_from_line(const std::string& line, const std::vector<std::string>& addrs,
                                                 bool pending_event);
std::optional<DeskScene> _rivage_scene_from_line(const std::string& line, bool pending_event);
// Title lines: (number, title or none); nullopt when the line is no title line.
std::optional<DeskTitle> _yamaha_title_from_line(const std::string& line, const std::vector<std::string>& addrs);

// One Yamaha connection's state and what the feed wants done.
struct YamahaFeed {
  std::string buffer;
  std::vector<std::string> addrs;
  bool rivage = false;
  bool product_known = false;
  bool pending_event = false;
  std::string query;  // current-scene query lines
  bool lockstep = false;

  struct Out {
    std::vector<DeskScene> scenes;
    std::vector<DeskTitle> titles;
    std::vector<std::string> seen;           // lines for the traffic log
    std::string send;                        // lines to send to the desk
    std::optional<std::string> unsupported;  // product name of a model we cannot follow
  };
  // Throws std::runtime_error("desk is still starting up") for an empty product name.
  Out feed(std::string_view bytes);
};

// MIDI over TCP from an A&H desk: running status, bank select (CC 0), program change.
struct AhFeed {
  uint8_t running = 0;
  uint8_t data[2] = {0, 0};
  int have = 0;
  long long bank = 0;
  // Scene numbers (bank x 128 + program + 1), in order.
  std::vector<long long> feed(std::string_view bytes);
};

}  // namespace tess::console
