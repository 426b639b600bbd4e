// The life of a module's threads. Each start begins a run (a generation); a stop ends it and
// wakes every pause, so the threads of an ended run leave at their next check even when a new
// run has begun meanwhile. Its threads are named and counted, so a stop can wait for them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace tess::platform {

class Run {
 public:
  Run();
  // Ends the run; threads still inside keep what they share with it.
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Begins a run unless one is going: its generation, or nullopt (two starts at once get one run).
  std::optional<unsigned> start();
  // Ends the run and wakes every pause; returns at once.
  void stop();
  bool running() const;
  unsigned generation() const;
  // Whether run gen is the one going.
  bool live(unsigned gen) const;
  // Waits the time or until run gen ends; true while it goes on.
  bool pause(double seconds, unsigned gen) const;

  // A daemon thread of this object, named (at most 15 characters) and counted until fn returns.
  void spawn(const char* name, std::function<void()> fn);
  // Threads started here that have not returned yet, of any run.
  std::size_t threads() const;
  // Waits until no thread is left, at most seconds; true when none is.
  bool wait_idle(double seconds) const;
  // Whether the calling thread is one started here (it cannot wait for itself).
  bool inside() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tess::platform
