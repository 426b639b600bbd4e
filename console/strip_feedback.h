// Console strips that show the wireless state: while a channel whose card names a console
// channel is in alarm, that channel's scribble strip on the followed OSC desk (X32/M32 or
// WING) flashes red; when the alarm clears, or the feature is switched off, or the desk
// changes, the strip gets back the colour it had. Off by default ("console_strips.json").
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json_text.h"

namespace tess::console {

// The desk the strips go to: the follower's desk when it is an X32/M32 or WING followed in
// poll mode at an IPv4 address; nullopt (with the reason) otherwise.
struct StripDesk {
  std::string family;  // "x32" or "wing"
  std::string ip;
  int port = 0;
  bool operator==(const StripDesk&) const = default;
};
std::optional<StripDesk> strip_desk(const Json& remote, std::string* why = nullptr);
// "/ch/05/config/color" (X32), "/ch/5/col" (WING); empty when the channel is out of range.
std::string strip_color_address(const std::string& family, int ch);

// How the engine reaches the desk: ask for a strip's colour (nullopt: no answer in time)
// and set one (fire and forget, as the desks take it).
struct StripLink {
  std::function<std::optional<int>(const std::string& address)> query;
  std::function<void(const std::string& address, int value)> send;
};

// The state machine, without sockets or clocks: one step per tick.
class StripEngine {
 public:
  // Writes and queries per step at most, so a whole rig going offline cannot flood a desk.
  static constexpr int MAX_PER_STEP = 16;

  // alarmed: console channel numbers in alarm; desk: where they are, or none (then every
  // changed strip is put back first, as on switch-off).
  void step(const std::set<int>& alarmed, const std::optional<StripDesk>& desk, const StripLink& link);
  // Every strip back to the colour it had (on switch-off and at exit).
  void restore_all(const StripLink& link);
  // Console channels shown as in alarm now.
  std::set<int> flashing() const;

 private:
  std::optional<StripDesk> desk_;
  std::map<int, int> saved_;  // console channel -> colour before we touched it
  bool phase_ = false;
};

// The setting and the worker ("console-strips", one tick every 0.5 s).
bool strips_on();
void set_strips_on(bool on);
// {"on", "desk" (address or null), "why" (when no desk), "flashing": [channels]}.
Json strips_state();
void start_strip_feedback();
// Puts every strip back and stops the worker (bounded: sends only, waits for nothing).
void stop_strip_feedback();

}  // namespace tess::console
