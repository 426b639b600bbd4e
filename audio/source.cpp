/*
 * Turns one channel of a capture device, or a generated sine, into fixed-length frames of
 * little-endian samples and hands each to the listeners. The library's callback only copies its
 * channel into the ring and releases a semaphore; the source thread wakes on it, cuts whole frames
 * from the ring and delivers them. Rate, frame size and ring are set before the stream opens and
 * the thread starts, as both use them without a lock. A listener queue takes frames on the source
 * thread and gives them up in batches to a reader on another.
 */
#include "audio/source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "core/debug_log.h"
#include "platform/thread_name.h"

namespace tess::audio {

void ListenerQueue::on_frame(const FramePtr& frame) {
  {
    std::lock_guard hold(mutex_);
    if (closed_) return;
    // A slow phone loses its own oldest frames; it never holds up the capture.
    while (frames_.size() >= LISTENER_QUEUE_FRAMES) {
      frames_.pop_front();
      ++dropped_;
    }
    frames_.push_back(frame);
    signalled_ = true;
  }
  wake_.notify_one();
}

std::vector<FramePtr> ListenerQueue::take(int timeout_ms) {
  std::unique_lock hold(mutex_);
  // The predicate covers spurious wake-ups and a frame that arrived before the wait began.
  wake_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return signalled_ || closed_; });
  std::vector<FramePtr> out;
  // Closing wins over a pending signal.
  if (closed_ || !signalled_) return out;
  signalled_ = false;
  out.assign(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  return out;
}

void ListenerQueue::close() {
  {
    std::lock_guard hold(mutex_);
    closed_ = true;
    frames_.clear();
  }
  wake_.notify_all();
}

bool ListenerQueue::closed() {
  std::lock_guard hold(mutex_);
  return closed_;
}

size_t ListenerQueue::dropped() {
  std::lock_guard hold(mutex_);
  return dropped_;
}

size_t ListenerQueue::size() {
  std::lock_guard hold(mutex_);
  return frames_.size();
}

namespace {

std::optional<int> device_number(const std::string& text) {
  // Nine digits at most keep std::stoi in range: 999999999 fits a 32-bit int. Signs and spaces are
  // refused below.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(text);
}

}  // namespace

Source::Source(std::string device, int channel, std::string name)
    : device_(std::move(device)),
      channel_(channel),
      name_(std::move(name)),
      // Without a capture library every patch plays the tone.
      tone_(device_ == TONE_KEY || library_missing()) {}

Source::~Source() {
  stop();
}

void Source::prepare_capture(int channels, int channel_index) {
  stride_ = static_cast<size_t>(std::max(1, channels));
  // A channel beyond the device falls back to its last one: channel 65 of 2 gives index 64,
  // clamped to 1.
  offset_ = static_cast<size_t>(std::clamp(channel_index, 0, std::max(1, channels) - 1));
  frame_samples_ = static_cast<size_t>(rate_) * FRAME_MS / 1000;
  // A second of samples: the source thread would have to stall that long before a block drops.
  ring_ = std::make_unique<SampleRing>(static_cast<size_t>(rate_));
}

bool Source::open_capture() {
  auto try_open = [&](int index) {
    int rate = DEFAULT_RATE, channels = 1;
    if (!device_format(index, &rate, &channels)) return false;
    rate_ = rate;
    // Must come before the open: the callback may run before open() returns, and it uses ring_,
    // stride_ and offset_.
    prepare_capture(channels, channel_ - 1);
    capture_ = OpenCapture::open(index, channels, rate, &Source::on_block, this);
    return capture_ != nullptr;
  };
  const auto index = device_number(device_);
  if (index && try_open(*index)) return true;
  // Device numbers drift when devices come and go: find the patched name after a rescan.
  if (!name_.empty() && rescan(true)) {
    // If several inputs share the name, the first that opens is taken.
    for (const InputDevice& d : list_inputs(false))
      if (!d.tone && d.name == name_ && try_open(d.index)) return true;
  }
  return false;
}

void Source::start() {
  if (running_.exchange(true)) return;
  if (tone_) {
    rate_ = TONE_RATE;
    frame_samples_ = static_cast<size_t>(TONE_RATE) * FRAME_MS / 1000;
  } else if (!open_capture()) {
    // Its listeners hear pings until they leave.
    failed_.store(true);
    // Without a ring no device format was found, and rate_ would still be the tone's.
    if (!ring_) rate_ = DEFAULT_RATE;
  }
  thread_ = std::thread([this] {
    platform::name_thread("audio-source");
    // An exception leaving the thread function would end the process.
    try {
      run();
    } catch (...) {
      dbg("audio-source");
    }
  });
}

void Source::stop() {
  // Cleared before the release, so the woken thread sees it and leaves its loop.
  running_.store(false);
  ready_.release();
  // A listener may call this on the source thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // After the join, since run_capture() resets capture_ too. It still has work to do if run()
  // ended by an exception.
  capture_.reset();
}

void Source::run() {
  if (tone_)
    run_tone();
  else
    run_capture();
}

void Source::run_tone() {
  using clock = std::chrono::steady_clock;
  const double step = 2 * std::numbers::pi * 1000.0 / TONE_RATE;
  double phase = 0;
  const auto start = clock::now();
  for (long long f = 0; running_.load(); ++f) {
    // Frame f is due at start + f * FRAME_MS, so the tone never drifts.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(f * FRAME_MS));
    // stop() does not cut the sleep short, so the flag is read again before another frame is made.
    if (!running_.load()) break;
    auto frame = std::make_shared<std::string>(frame_samples_ * 2, '\0');
    char* out = frame->data();
    for (size_t k = 0; k < frame_samples_; ++k) {
      // Truncates toward zero, then takes the two's complement bits: -8000 becomes 0xE0C0, sent as
      // C0 E0.
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(8000.0 * std::sin(phase)));
      out[2 * k] = static_cast<char>(v & 0xff);
      out[2 * k + 1] = static_cast<char>(v >> 8);
      phase += step;
      // Keeps the phase small, so a long-running tone loses no precision.
      if (phase >= 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
    }
    deliver(frame);
  }
}

void Source::run_capture() {
  using clock = std::chrono::steady_clock;
  auto next_check = clock::now();
  // The timed wait lets the check below run even when a dead device sends no more blocks.
  while (running_.load()) {
    (void)ready_.try_acquire_for(std::chrono::milliseconds(100));
    // Drains all whole frames at each wake-up; a remainder waits for the next block. After a
    // failed open ring_ may be null and frame_samples_ 0, so the ring test also keeps this from
    // looping forever.
    while (ring_ && ring_->available() >= frame_samples_) {
      auto frame = std::make_shared<std::string>(frame_samples_ * 2, '\0');
      ring_->pop_le(frame->data(), frame_samples_);
      deliver(frame);
    }
    if (capture_ && clock::now() >= next_check) {
      next_check = clock::now() + std::chrono::milliseconds(100);
      if (!capture_->active()) {
        // The device went away: close it, so a rescan may run and a new solo can reopen it.
        // Failed first: whoever sees the stream closed must also see why.
        failed_.store(true);
        capture_.reset();
      }
    }
  }
  capture_.reset();
}

void Source::on_block(void* self, const int16_t* interleaved, unsigned long frames) {
  auto* s = static_cast<Source*>(self);
  if (!s->ring_->push_strided(interleaved, frames, s->stride_, s->offset_))
    s->overruns_.fetch_add(1, std::memory_order_relaxed);
  // Released even for a dropped block, so the reader is still woken to make room.
  s->ready_.release();
}

void Source::deliver(const FramePtr& frame) {
  std::vector<std::shared_ptr<Listener>> copy;
  {
    MutexLock hold(listeners_mutex_);
    // Delivering from a copy lets a listener call add() or remove() without deadlock. One just
    // removed may still get this frame, and the copy keeps it alive.
    copy = listeners_;
  }
  for (const auto& l : copy) {
    try {
      l->on_frame(frame);
    } catch (...) {
      dbg("audio listener");
    }
  }
}

void Source::add(std::shared_ptr<Listener> l) {
  MutexLock hold(listeners_mutex_);
  listeners_.push_back(std::move(l));
}

bool Source::remove(const std::shared_ptr<Listener>& l) {
  MutexLock hold(listeners_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
  // Read under the same lock as the erase; also true when l was never added and the list is empty.
  return listeners_.empty();
}

size_t Source::listeners() {
  MutexLock hold(listeners_mutex_);
  return listeners_.size();
}

}  // namespace tess::audio
