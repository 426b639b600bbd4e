// One-producer, one-consumer ring of 16-bit samples, allocated once: the capture callback
// writes into it without a lock or an allocation, the source thread reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tess::audio {

class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : cap_(capacity + 1), buf_(new int16_t[capacity + 1]) {}

  // Producer: the channel `offset` of every `stride`-th sample of an interleaved block.
  // A block that does not fit is dropped whole (the reader fell behind); false then.
  bool push_strided(const int16_t* block, size_t frames, size_t stride, size_t offset) {
    const size_t w = write_.load(std::memory_order_relaxed);
    const size_t r = read_.load(std::memory_order_acquire);
    const size_t used = (w + cap_ - r) % cap_;
    if (frames > cap_ - 1 - used) return false;
    size_t at = w;
    for (size_t i = 0; i < frames; ++i) {
      buf_[at] = block[i * stride + offset];
      if (++at == cap_) at = 0;
    }
    write_.store(at, std::memory_order_release);
    return true;
  }

  size_t available() const {
    const size_t w = write_.load(std::memory_order_acquire);
    const size_t r = read_.load(std::memory_order_relaxed);
    return (w + cap_ - r) % cap_;
  }

  // Consumer: n samples (n <= available()) as little-endian bytes into out.
  void pop_le(char* out, size_t n) {
    size_t at = read_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t v = static_cast<uint16_t>(buf_[at]);
      out[2 * i] = static_cast<char>(v & 0xff);
      out[2 * i + 1] = static_cast<char>(v >> 8);
      if (++at == cap_) at = 0;
    }
    read_.store(at, std::memory_order_release);
  }

 private:
  const size_t cap_;
  std::unique_ptr<int16_t[]> buf_;
  std::atomic<size_t> write_{0};
  std::atomic<size_t> read_{0};
};

}  // namespace tess::audio
