// The on/off state of a backend's threads: each start begins a new run (a generation), a
// stop ends it and wakes every pause, so the threads of an ended run leave at their next check
// even when a new run has started meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tess::backends {

class PollingRun {
 public:
  // Starts a run; its generation is what the run's threads check.
  unsigned begin() {
    std::lock_guard<std::mutex> hold(pace_mutex_);
    running_ = true;
    return ++generation_;
  }
  void end() {
    std::lock_guard<std::mutex> hold(pace_mutex_);
    running_ = false;
    ++generation_;
    pace_.notify_all();
  }
  bool running() const { return running_; }
  bool live(unsigned gen) const { return running_ && generation_ == gen; }
  unsigned generation() const { return generation_; }
  // Waits the time or until the run ends; true while the run goes on.
  bool pause(double seconds, unsigned gen) {
    std::unique_lock<std::mutex> hold(pace_mutex_);
    pace_.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return !live(gen); });
    return live(gen);
  }

 private:
  std::atomic<bool> running_{false};
  std::atomic<unsigned> generation_{0};
  std::mutex pace_mutex_;
  std::condition_variable pace_;
};

}  // namespace tess::backends
