// The Shure family: a rack of units, each on its own address, speaking TCP 2202 and
// answering the SLP probe, all served by one thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "sim/module.h"
#include "sim/shure/shure_unit.h"
#include "sim/timeline.h"

namespace tess::sim::shure {

class ShureModule : public Module {
 public:
  explicit ShureModule(const RunOptions& opts);
  ~ShureModule() override;

  void add_unit(const UnitDef& unit) override;
  void check_event(const Event& event) override;
  void start() override;
  void apply(const Event& event) override;
  void stop() override;

  // The port a unit listens on (its configured one, or the one the system gave for port 0);
  // 0 while it is not listening.
  int port_of(const std::string& id) const;

 private:
  struct Conn {
    int fd = -1;
    std::string in, out;
    int rate = 0;            // meter rate in ms; 0: no stream
    double next_sample = 0;  // scenario time of the next stream tick
    bool opened = false;     // a unit that ignores the sweep probe waits for the metering request
  };
  struct Rack {
    Unit unit;
    int listen_fd = -1, slp_fd = -1, send_fd = -1;
    std::vector<Conn> conns;
    double down_until = -1;  // rebooting until then
    double silent_until = -1;
    double next_tick = 0;
    std::atomic<int> port{0};
    explicit Rack(Unit u) : unit(std::move(u)) {}
  };

  void run();
  void open_rack(Rack& r);
  void close_rack(Rack& r);
  void handle_event(Rack& r, const Event& e, double t);
  void serve_input(Rack& r, Conn& c, double t);
  void answer_slp(Rack& r);
  void answer_attr_request(Rack& r);
  void stream(Rack& r, double t);
  void flush(Conn& c);
  static void send_all(Rack& r, const std::vector<std::string>& msgs);
  void say(const Rack& r, const std::string& line) const;

  RunOptions opts_;
  Clock clock_;
  std::vector<std::unique_ptr<Rack>> racks_;
  Mutex pending_mu_;
  std::deque<Event> pending_ GUARDED_BY(pending_mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
  FILE* stamp_log_ = nullptr;
};

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::shure
