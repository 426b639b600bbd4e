// The EM 3732-II family: units answering on UDP 8137 to the asker and to the multicast
// group, and controllers (another copy of the management software) that ask a unit every
// 5 s; all served by one thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "sim/module.h"
#include "sim/sennheiser_3k/em3k_unit.h"
#include "sim/timeline.h"

namespace tess::sim::sennheiser_3k {

// The management software's six requests, as a controller sends them.
std::vector<std::string> controller_requests();

class Em3kModule : public Module {
 public:
  explicit Em3kModule(const RunOptions& opts);
  ~Em3kModule() override;

  void add_unit(const UnitDef& unit) override;
  void check_event(const Event& event) override;
  void start() override;
  void apply(const Event& event) override;
  void stop() override;

 private:
  struct Slot {
    Em3kUnit unit;
    int fd = -1, mcast_fd = -1;
    std::string subscriber;  // ip of the last asker
    int subscriber_port = 0;
    double next_meter = 0, next_ask = 0;
    double down_until = -1, silent_until = -1;
    explicit Slot(Em3kUnit u) : unit(std::move(u)) {}
  };
  void run();
  void open(Slot& s);
  void close(Slot& s);
  void answer(Slot& s, const std::string& bytes);
  void say(const Slot& s, const std::string& text) const;

  Clock clock_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Mutex pending_mu_;
  std::deque<Event> pending_ GUARDED_BY(pending_mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::sennheiser_3k
