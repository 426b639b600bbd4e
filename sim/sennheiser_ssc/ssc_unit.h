// One simulated SSC receiver: its state, the answers of SSC v1 (JSON address tree) and
// the resources of SSC v2 (REST over HTTPS with Basic authentication), without sockets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace tess::sim::sennheiser_ssc {

struct Channel {
  std::string name;
  long freq_khz = 0;
  double rf_dbm = -60;
  double af_dbfs = -20;
  int quality = 90;
  double gauge = 80;     // transmitter battery, percent
  double minutes = 300;  // transmitter run time left
  std::string bat_type = "BA 70";
  bool muted = false;
  double dropout_until = -1;  // scenario seconds
};

// How an SSC v2 unit misbehaves (the bad hosts a receiver list can contain).
enum class Behaviour { normal, deny, stall_tls, flood, one_request };

struct HttpAnswer {
  int status = 200;
  std::string body;
};

class Unit {
 public:
  // Reads a unit object of a scenario; throws ScenarioError naming the bad key.
  static Unit from_def(const UnitDef& def);

  // SSC v1: the answer to one received JSON text at scenario time t; nullopt for none.
  // *note gets a console line for the simulator (identify, subscribe).
  std::optional<std::string> answer_v1(const std::string& text, double t, std::string* note = nullptr);
  // The tree a subscription update carries (every meter of every channel).
  std::string v1_update(double t) const;
  // SSC v2: one request; authorization is the request's Authorization header.
  HttpAnswer answer_v2(const std::string& method, const std::string& path, const std::string& authorization, double t,
                       std::string* note = nullptr, const std::string& body = {});

  void check(const Event& e) const;
  void apply(const Event& e, double t);

  const std::string& id() const { return id_; }
  const std::string& ip() const { return ip_; }
  const std::string& model() const { return model_; }
  bool v1() const { return v1_; }
  bool v2() const { return v2_; }
  bool v1_tcp() const { return v1_tcp_; }
  int v1_port() const { return v1_port_; }
  int v2_port() const { return v2_port_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  Behaviour behaviour() const { return behaviour_; }
  bool silent(double t) const { return t < silent_until_; }
  // A stamped unit reports as its frequency 500 MHz plus the wall clock's hundredths of a
  // second modulo 1000 kHz, so a reader can tell how old a shown value is.
  bool stamped() const { return stamp_; }
  long freq_khz(const Channel& c) const;
  int identifies() const { return identifies_; }
  const std::vector<Channel>& channels() const { return channels_; }

  // The meters of channel c (0-based) at t: the scenario values with a slow drift.
  double rf_at(const Channel& c, size_t i, double t) const;
  double af_at(const Channel& c, size_t i, double t) const;

 private:
  std::string id_, ip_, model_, serial_, user_ = "api", pass_, cert_, key_;
  bool v1_ = true, v2_ = false, v1_tcp_ = false, stamp_ = false;
  int v1_port_ = 45, v2_port_ = 443;
  Behaviour behaviour_ = Behaviour::normal;
  FreqWrites freq_writes_ = FreqWrites::accept;
  double silent_until_ = -1;
  int identifies_ = 0;
  std::vector<Channel> channels_;
};

std::string base64(const std::string& bytes);

}  // namespace tess::sim::sennheiser_ssc
