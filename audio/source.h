// One soloed input: a capture of one device channel (or the test tone) shared by every
// listener of it, and the bounded queue each listener reads from.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_devices.h"
#include "audio/sample_ring.h"
#include "core/thread_annotations.h"

namespace tess::audio {

// One FRAME_MS frame of signed 16-bit little-endian mono samples, shared by all listeners.
using FramePtr = std::shared_ptr<const std::string>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Called on the source's thread; must return at once.
  virtual void on_frame(const FramePtr& frame) = 0;
};

// The queue behind one listening stream: at most LISTENER_QUEUE_FRAMES, oldest dropped.
class ListenerQueue final : public Listener {
 public:
  void on_frame(const FramePtr& frame) override;
  // Waits up to timeout_ms for frames; takes every queued one (oldest first). Empty on a
  // timeout or once closed.
  std::vector<FramePtr> take(int timeout_ms);
  void close();
  bool closed();
  size_t dropped();
  size_t size();

 private:
  std::mutex mutex_;  // std::mutex for the condition variable; guards the members below
  std::condition_variable wake_;
  std::deque<FramePtr> frames_;
  bool signalled_ = false;
  bool closed_ = false;
  size_t dropped_ = 0;
};

class Source {
 public:
  // device: TONE_KEY or a device number in decimal; channel from 1.
  Source(std::string device, int channel, std::string name);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens the capture (or prepares the tone) and starts the thread "audio-source".
  void start();
  // Ends the thread and closes the capture; returns once both are done.
  void stop();
  int rate() const { return rate_; }
  bool running() const { return running_.load(); }
  // The capture could not be opened, or its device went away: nothing more will come.
  bool failed() const { return failed_.load(); }
  bool tone() const { return tone_; }

  void add(std::shared_ptr<Listener> l);
  // Removes l; true when no listener is left.
  bool remove(const std::shared_ptr<Listener>& l);
  size_t listeners();
  // Blocks dropped because the source thread fell a whole ring behind.
  size_t overruns() const { return overruns_.load(); }

  // The library callback: one interleaved block of `stride` channels.
  static void on_block(void* self, const int16_t* interleaved, unsigned long frames);
  // What on_block needs set up, for tests that feed blocks without a capture library.
  void prepare_capture(int channels, int channel_index);

 private:
  void run();
  void run_tone();
  void run_capture();
  void deliver(const FramePtr& frame);
  bool open_capture();

  const std::string device_;
  const int channel_;
  const std::string name_;
  const bool tone_;
  int rate_ = TONE_RATE;
  size_t frame_samples_ = 0;
  size_t stride_ = 1, offset_ = 0;
  std::unique_ptr<SampleRing> ring_;
  std::unique_ptr<OpenCapture> capture_;
  std::counting_semaphore<> ready_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> overruns_{0};
  std::thread thread_;

  Mutex listeners_mutex_;
  std::vector<std::shared_ptr<Listener>> listeners_ GUARDED_BY(listeners_mutex_);
};

}  // namespace tess::audio
