// A simulated capture library: devices a test lists, streams whose callback the test drives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture_lib.h"

namespace tess::audio::testing {

// What the callback thread of one open stream would see.
struct FakeStreamState {
  // ctx is the raw pointer given to open_input(), so a test may call fn or feed() only while its
  // owner is alive.
  BlockFn fn = nullptr;
  void* ctx = nullptr;
  int device = -1, channels = 0;
  double rate = 0;
  unsigned long block = 0;
  // A test clears active to play a device that went away; open falls only when the Stream is
  // destroyed.
  std::atomic<bool> active{true};
  std::atomic<bool> open{true};
  void feed(const std::vector<int16_t>& interleaved) {
    // Runs the callback on the calling thread. Six samples on two channels make 3 frames.
    fn(ctx, interleaved.data(), interleaved.size() / static_cast<size_t>(channels));
  }
};

class FakeLib final : public CaptureLib {
 public:
  // The devices the next initialize() sees (the real library enumerates only when it starts).
  void set_devices(std::vector<DeviceInfo> d, std::vector<std::string> apis = {"ALSA"}) {
    std::lock_guard hold(m_);
    next_ = std::move(d);
    next_apis_ = std::move(apis);
  }
  // The first initialize() sees the devices at once.
  explicit FakeLib(std::vector<DeviceInfo> d = {}, std::vector<std::string> apis = {"ALSA"}) {
    set_devices(std::move(d), std::move(apis));
  }

  bool initialize() override {
    std::lock_guard hold(m_);
    ++inits;
    // Copied, not moved, so a second initialize() without set_devices() sees the same list. A
    // failing one still counts and updates it.
    seen_ = next_;
    seen_apis_ = next_apis_;
    return !fail_init;
  }
  void terminate() override {
    std::lock_guard hold(m_);
    ++terminates;
    // The state outlives its stream, so closed ones are still in this list and must be skipped.
    for (auto& s : streams_)
      if (s->open.load()) terminated_under_open = true;
  }
  std::vector<DeviceInfo> devices() override {
    std::lock_guard hold(m_);
    return seen_;
  }
  std::vector<std::string> host_apis() override {
    std::lock_guard hold(m_);
    return seen_apis_;
  }
  std::unique_ptr<InputStream> open_input(int device, int channels, double rate, unsigned long block, BlockFn fn,
                                          void* ctx) override {
    std::lock_guard hold(m_);
    if (device < 0 || static_cast<size_t>(device) >= seen_.size()) return nullptr;
    // An output-only device has max_inputs 0, so it refuses even one channel.
    if (seen_[device].max_inputs < channels || channels < 1) return nullptr;
    auto st = std::make_shared<FakeStreamState>();
    st->fn = fn, st->ctx = ctx, st->device = device, st->channels = channels, st->rate = rate, st->block = block;
    // Shared with the Stream, so a test can still read the state after the stream closes.
    streams_.push_back(st);
    return std::make_unique<Stream>(st);
  }

  // The open streams, newest last.
  std::vector<std::shared_ptr<FakeStreamState>> open_streams() {
    std::lock_guard hold(m_);
    std::vector<std::shared_ptr<FakeStreamState>> out;
    for (auto& s : streams_)
      if (s->open.load()) out.push_back(s);
    return out;
  }

  std::atomic<int> inits{0}, terminates{0};
  std::atomic<bool> terminated_under_open{false};
  // Not atomic and read under m_: set it while no other thread can be in initialize().
  bool fail_init = false;

 private:
  struct Stream final : InputStream {
    explicit Stream(std::shared_ptr<FakeStreamState> s) : st(std::move(s)) {}
    // Takes no lock; the atomic flag alone removes the stream from open_streams().
    ~Stream() override { st->open.store(false); }
    bool active() override { return st->active.load(); }
    std::shared_ptr<FakeStreamState> st;
  };
  std::mutex m_;
  std::vector<DeviceInfo> next_, seen_;
  std::vector<std::string> next_apis_, seen_apis_;
  std::vector<std::shared_ptr<FakeStreamState>> streams_;
};

}  // namespace tess::audio::testing
