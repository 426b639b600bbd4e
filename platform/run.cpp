#include "platform/run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/thread_annotations.h"
#include "platform/thread_name.h"

namespace tess::platform {

struct Run::State {
  Mutex mutex;
  std::condition_variable changed;  // a stop, a start or a thread leaving
  // Written under the mutex so a pause cannot miss the wake; read without it on hot paths.
  std::atomic<bool> running{false};
  std::atomic<unsigned> generation{0};
  std::size_t threads GUARDED_BY(mutex) = 0;

  bool live(unsigned gen) const { return running && generation == gen; }
};

namespace {
// The state of the run whose thread this is, for inside().
thread_local const void* CURRENT = nullptr;
}  // namespace

Run::Run() : s_(std::make_shared<State>()) {}

Run::~Run() {
  stop();
}

std::optional<unsigned> Run::start() {
  MutexLock hold(s_->mutex);
  if (s_->running) return std::nullopt;
  s_->running = true;
  return ++s_->generation;
}

void Run::stop() {
  {
    MutexLock hold(s_->mutex);
    s_->running = false;
    ++s_->generation;
  }
  s_->changed.notify_all();
}

bool Run::running() const {
  return s_->running;
}

unsigned Run::generation() const {
  return s_->generation;
}

bool Run::live(unsigned gen) const {
  return s_->live(gen);
}

bool Run::pause(double seconds, unsigned gen) const {
  State& s = *s_;
  std::unique_lock<std::mutex> hold(s.mutex.native());
  s.changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return !s.live(gen); });
  return s.live(gen);
}

void Run::spawn(const char* name, std::function<void()> fn) {
  {
    MutexLock hold(s_->mutex);
    ++s_->threads;
  }
  try {
    std::thread([s = s_, name, fn = std::move(fn)]() mutable {
      name_thread(name);
      CURRENT = s.get();
      try {
        fn();
      } catch (...) {
        // A worker's failure ends the worker, never the process; its own code logs what it knows.
      }
      // What fn holds (often the owner of this object) goes before the count drops, so a
      // waiter that then destroys the owner finds no thread still inside it.
      fn = nullptr;
      {
        MutexLock hold(s->mutex);
        --s->threads;
      }
      s->changed.notify_all();
    }).detach();
  } catch (...) {
    MutexLock hold(s_->mutex);
    --s_->threads;
    throw;
  }
}

std::size_t Run::threads() const {
  MutexLock hold(s_->mutex);
  return s_->threads;
}

bool Run::wait_idle(double seconds) const {
  State& s = *s_;
  std::unique_lock<std::mutex> hold(s.mutex.native());
  return s.changed.wait_for(hold, std::chrono::duration<double>(seconds),
                            [&]() NO_THREAD_SAFETY_ANALYSIS { return s.threads == 0; });
}

bool Run::inside() const {
  return CURRENT == s_.get();
}

}  // namespace tess::platform
