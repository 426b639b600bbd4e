// One simulated EM 3732-II (two channels): the answers to the six requests and the meter
// stream, as bytes, with no sockets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace tess::sim::sennheiser_3k {

struct Em3kChannel {
  std::string name = "EM";
  long khz = 0;
  int rf_a = 120, rf_b = 90, af = 60;
  bool tx = true;  // a transmitter is on and unmuted
  bool peak = false;
};

class Em3kUnit {
 public:
  static Em3kUnit from_def(const UnitDef& def);
  void check(const Event& e) const;

  // Answers to one request at scenario time t; a subscription starts that channel's stream.
  std::vector<std::string> handle(std::string_view request, double t);
  // Meter answers due now (one per streaming channel).
  std::vector<std::string> meters(double t);
  std::string apply(const Event& e);

  // The configuration (type 2 / 7) and meter (5 / 16) answers of a channel (0 or 1).
  std::string config_answer(int ch) const;
  std::string meter_answer(int ch, double t) const;

  const std::string& id() const { return id_; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  int mcast_port() const { return mcast_port_; }
  bool multicast() const { return multicast_; }
  bool controller() const { return !target_.empty(); }
  const std::string& target() const { return target_; }
  int reply_port() const { return reply_port_; }

 private:
  std::string id_, ip_;
  int port_ = 8137, mcast_port_ = 8137, reply_port_ = 8138;
  bool multicast_ = true;
  std::string target_;  // a controller: the unit it asks every 5 s
  Em3kChannel ch_[2];
  double stream_until_[2] = {-1, -1};
};

}  // namespace tess::sim::sennheiser_3k
