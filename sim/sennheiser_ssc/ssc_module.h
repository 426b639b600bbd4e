// The Sennheiser SSC family: receivers that speak SSC v1 (JSON over UDP, or TCP, port 45)
// and SSC v2 (HTTPS with Basic authentication), each on its own address.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "sim/module.h"
#include "sim/sennheiser_ssc/ssc_unit.h"
#include "sim/timeline.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tess::sim::sennheiser_ssc {

class SscModule : public Module {
 public:
  explicit SscModule(const RunOptions& opts);
  ~SscModule() override;

  void add_unit(const UnitDef& unit) override;
  void check_event(const Event& event) override;
  void start() override;
  void apply(const Event& event) override;
  void stop() override;

  // The ports a unit listens on (the configured ones, or what the system gave for 0).
  int v1_port_of(const std::string& id) const;
  int v2_port_of(const std::string& id) const;
  int identifies(const std::string& id);
  // Requests the unit refused for want of the right password.
  int refusals(const std::string& id);
  // Requests that carried an Authorization header (credentials the unit was shown).
  int credentials_seen(const std::string& id);

 private:
  struct TcpPeer {
    int fd = -1;
    std::string in;
  };
  struct Rack {
    explicit Rack(Unit u) : unit(std::move(u)) {}
    Unit unit;
    int udp_fd = -1, tcp_fd = -1, https_fd = -1;
    std::vector<TcpPeer> peers;
    std::vector<std::pair<std::vector<unsigned char>, double>> subscribers;  // sockaddr, last update time
    std::atomic<int> v1_port{0}, v2_port{0};
    std::atomic<int> refused{0};
    std::atomic<int> with_auth{0};
    bool told_silent = false;  // the console has heard that a request went unanswered
    SSL_CTX* ctx = nullptr;
    std::thread acceptor;
  };

  void run();
  void open_rack(Rack& r);
  void close_rack(Rack& r);
  void serve_udp(Rack& r, double t);
  void serve_tcp(Rack& r, TcpPeer& p, double t);
  void push_updates(Rack& r, double t);
  void accept_https(Rack& r);
  void serve_https(Rack& r, int fd);
  void say(const Rack& r, const std::string& line) const;

  RunOptions opts_;
  Clock clock_;
  std::vector<std::unique_ptr<Rack>> racks_;
  // Every unit's state: the module thread and the HTTPS connection threads share it.
  mutable Mutex units_mu_;
  std::vector<Event> pending_ GUARDED_BY(units_mu_);
  std::vector<std::thread> https_threads_ GUARDED_BY(units_mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::sennheiser_ssc
