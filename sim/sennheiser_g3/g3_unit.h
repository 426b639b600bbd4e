// One simulated G3 unit (EM 300/500 G3 receiver or SR G3 IEM transmitter): its state and
// its answers on the UDP 53212 text protocol, with no sockets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace tess::sim::sennheiser_g3 {

class G3Unit {
 public:
  static G3Unit from_def(const UnitDef& def);
  // Throws ScenarioError for an event this unit cannot play.
  void check(const Event& e) const;

  // The answers to one received datagram at scenario time t; a push request also (re)starts
  // the meter stream.
  std::vector<std::string> handle(std::string_view datagram, double t);
  // One meter burst, or empty while no push stream runs.
  std::string burst(double t);
  // Applies an event; returns a line for the console.
  std::string apply(const Event& e, double t);

  const std::string& id() const { return id_; }
  const std::string& ip() const { return ip_; }
  const std::string& model() const { return model_; }
  int port() const { return port_; }
  bool iem() const { return iem_; }
  bool streaming(double t) const { return t < push_until_; }

 private:
  std::string id_, ip_, model_, name_, squelch_ = "5";
  int port_ = 53212;
  bool iem_ = false;
  long khz_ = 0;
  FreqWrites freq_writes_ = FreqWrites::accept;
  int bank_ = 1, channel_ = 1;
  int rf_ = 60, af_ = 40;
  int battery_ = 100;  // percent; -1 reports "?"
  bool tx_ = true;     // a transmitter is on and not RF-muted
  bool muted_ = false;
  double push_until_ = -1;
  long bursts_ = 0;
};

}  // namespace tess::sim::sennheiser_g3
