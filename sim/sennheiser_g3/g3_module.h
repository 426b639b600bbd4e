// The G3 family: units each on their own address, answering on UDP 53212 and streaming
// meter bursts to whoever asked for the push stream, all served by one thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "sim/module.h"
#include "sim/sennheiser_g3/g3_unit.h"
#include "sim/timeline.h"

namespace tess::sim::sennheiser_g3 {

class G3Module : public Module {
 public:
  explicit G3Module(const RunOptions& opts);
  ~G3Module() override;

  void add_unit(const UnitDef& unit) override;
  void check_event(const Event& event) override;
  void start() override;
  void apply(const Event& event) override;
  void stop() override;

 private:
  struct Slot {
    G3Unit unit;
    int fd = -1;
    std::string peer;  // the address that asked for the push stream
    double next_burst = 0;
    double down_until = -1, silent_until = -1;
    explicit Slot(G3Unit u) : unit(std::move(u)) {}
  };
  void run();
  void open(Slot& s);
  void close(Slot& s);
  void send(Slot& s, const std::string& ip, const std::string& bytes);
  void say(const Slot& s, const std::string& text) const;

  Clock clock_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Mutex pending_mu_;
  std::deque<Event> pending_ GUARDED_BY(pending_mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::sennheiser_g3
