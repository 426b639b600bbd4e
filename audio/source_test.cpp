/*
 * Checks the listener queue, the tone and the capture path of a source, the last against a
 * simulated library whose callback the test thread drives by hand. Samples fed to a fake stream
 * pass through the ring to the real source thread and come back through a listener, so the tests
 * wait on queues, promises or polling rather than on fixed delays. The global allocation functions
 * are replaced for the whole program to count what the callback allocates.
 */
#include "audio/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <new>
#include <numbers>
#include <thread>

#include "audio/fake_capture_test_support.h"

// Counts the allocations made on the calling thread while counting is on: the capture
// callback must make none. ThreadSanitizer brings its own operator new, so that build runs the
// rest of the check without the count (the plain and ASan builds count).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESS_NO_NEW_REPLACEMENT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TESS_NO_NEW_REPLACEMENT 1
#endif
namespace {
// Per thread, so allocations made meanwhile by the source thread do not count.
thread_local bool COUNTING = false;
thread_local long ALLOCATIONS = 0;
}  // namespace

// Our new is malloc, so free is its delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(TESS_NO_NEW_REPLACEMENT)
constexpr bool COUNTS_ALLOCATIONS = true;
void* operator new(std::size_t n) {
  if (COUNTING) ++ALLOCATIONS;
  // malloc(0) may return null, which would look like a failure here, so at least one byte is asked
  // for.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every other plain form is replaced too, so each allocation and its release meet in malloc.
void* operator new[](std::size_t n) {
  // Forwards, so an array allocation is counted once.
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (COUNTING) ++ALLOCATIONS;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#else
// The callback test then skips only its check of the count.
constexpr bool COUNTS_ALLOCATIONS = false;
#endif

namespace tess::audio {
namespace {

using testing::FakeLib;

// The payload is the number as text: the queue never looks inside a frame, so the order can be
// read back from it.
FramePtr frame_of(int n) {
  return std::make_shared<const std::string>(std::to_string(n));
}

std::vector<int16_t> samples_of(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  // Each byte goes through uint8_t first, or a negative char would spread its sign over the high
  // byte: C0 E0 must give -8000.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

TEST(ListenerQueue, KeepsTheNewest25OldestFirst) {
  ListenerQueue q;
  // With room for 25, frames 0 to 4 are pushed out and 5 to 29 stay.
  for (int i = 0; i < 30; ++i) q.on_frame(frame_of(i));
  EXPECT_EQ(q.size(), LISTENER_QUEUE_FRAMES);
  EXPECT_EQ(q.dropped(), 5u);
  const auto got = q.take(0);
  ASSERT_EQ(got.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(*got[i], std::to_string(i + 5));
  EXPECT_TRUE(q.take(10).empty()) << "nothing new: a timeout";
  q.close();
  // A closed queue ignores new frames.
  q.on_frame(frame_of(99));
  EXPECT_EQ(q.size(), 0u);
}

TEST(ToneSource, FramesOf480SamplesOfA1kHzSine) {
  Source tone(TONE_KEY, 1, "");
  auto q = std::make_shared<ListenerQueue>();
  // Added before the start, so the first sample collected is sample 0 of the sine; a missed frame
  // would shift the comparison below.
  tone.add(q);
  tone.start();
  EXPECT_EQ(tone.rate(), TONE_RATE);
  std::vector<int16_t> all;
  // Ten frames of 480 samples, about 200 ms of tone. A take() that times out just goes round
  // again.
  while (all.size() < 480u * 10)
    for (const auto& f : q.get()->take(1000)) {
      ASSERT_EQ(f->size(), 960u);
      auto s = samples_of(*f);
      all.insert(all.end(), s.begin(), s.end());
    }
  tone.stop();
  // Sample k is the integer part of 8000 sin(2 pi 1000 k / 24000), carried across frames.
  for (size_t k = 0; k < all.size(); ++k)
    ASSERT_NEAR(all[k], std::trunc(8000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k) / 24000)), 1)
        << k;
}

class CaptureSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // 150 Hz makes a frame of 3 samples.
    lib_ = std::make_shared<FakeLib>(std::vector<DeviceInfo>{{"Two", 0, 2, 150}});
    // Installed before a test builds its Source, whose constructor already asks whether the
    // library is missing.
    set_capture_lib_for_tests(lib_);
  }
  void TearDown() override { set_capture_lib_for_tests(nullptr); }
  std::shared_ptr<FakeLib> lib_;
};

TEST_F(CaptureSource, EachChannelTakesItsOwnSamplesOfTheBlock) {
  struct Case {
    int channel;
    std::vector<int16_t> expected;
  };
  // Channel 65 does not exist on this device and is clamped to its last, so it expects the samples
  // of channel 2.
  for (const Case& c : {Case{1, {10, 11, 12}}, Case{2, {20, 21, 22}}, Case{65, {20, 21, 22}}}) {
    Source src("0", c.channel, "");
    auto q = std::make_shared<ListenerQueue>();
    src.add(q);
    src.start();
    ASSERT_FALSE(src.failed());
    auto streams = lib_->open_streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]->channels, 2) << "the stream has all the device's channels";
    EXPECT_EQ(streams[0]->block, 3u) << "one block is rate x 20 ms";
    // Three frames of two channels: exactly one output frame of 3 samples, so one take() gets it
    // all.
    streams[0]->feed({10, 20, 11, 21, 12, 22});
    auto got = q->take(2000);
    ASSERT_EQ(got.size(), 1u) << "channel " << c.channel;
    EXPECT_EQ(samples_of(*got[0]), c.expected) << "channel " << c.channel;
    src.stop();
    EXPECT_EQ(open_streams(), 0);
  }
}

// A listener stuck inside its callback holds up the source thread; the capture callback
// still returns at once, allocates nothing and only drops blocks the ring cannot take.
TEST_F(CaptureSource, CallbackNeverBlocksNorAllocates) {
  struct Stuck final : Listener {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> first{true};
    void on_frame(const FramePtr&) override {
      // Only the first call may set the promise; a second set_value() would throw.
      if (first.exchange(false)) entered.set_value();
      release.wait();
    }
  };
  std::promise<void> go;
  auto stuck = std::make_shared<Stuck>();
  stuck->release = go.get_future().share();
  auto entered = stuck->entered.get_future();
  Source src("0", 1, "");
  src.add(stuck);
  src.start();
  auto stream = lib_->open_streams().at(0);
  // One whole output frame, enough to bring the source thread into the stuck listener.
  stream->feed({1, 2, 3, 4, 5, 6});
  entered.wait();
  const std::vector<int16_t> block = {1, 2, 3, 4, 5, 6};
  // Switched on only after the block is built, so that the vector's own allocation stays out of
  // the count.
  COUNTING = true;
  // The first frame has left the ring, which holds 150 samples. So 50 blocks of 3 fit and the
  // other 150 are dropped.
  for (int i = 0; i < 200; ++i) stream->fn(stream->ctx, block.data(), 3);
  COUNTING = false;
  if (COUNTS_ALLOCATIONS) EXPECT_EQ(ALLOCATIONS, 0);
  EXPECT_GT(src.overruns(), 0u) << "a second of samples fits, the rest is dropped";
  // Must come before stop(), which joins the thread still waiting in the listener.
  go.set_value();
  src.stop();
}

TEST_F(CaptureSource, DeviceThatCannotOpenAndDeviceThatGoesAway) {
  lib_->set_devices({{"Two", 0, 2, 150}, {"Outputs only", 0, 0, 48000}});
  // The fake shows a new device list only after it is initialized again.
  rescan(true);
  {
    // Device 1 has no inputs, and the empty name rules out the search by name, so the open fails.
    Source none("1", 1, "");
    none.start();
    EXPECT_TRUE(none.failed());
    EXPECT_EQ(none.rate(), 48000);
    EXPECT_EQ(open_streams(), 0);
    none.stop();
  }
  Source src("0", 1, "");
  src.start();
  ASSERT_EQ(open_streams(), 1);
  lib_->open_streams().at(0)->active = false;
  // Waits up to 2 seconds; the source thread looks at the stream about every 100 ms.
  for (int i = 0; i < 400 && open_streams() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_streams(), 0) << "the vanished device's stream is closed";
  // Needs no wait of its own: the source sets failed before it closes the stream.
  EXPECT_TRUE(src.failed());
  EXPECT_TRUE(src.running()) << "its listeners stay until they leave";
  src.stop();
}

}  // namespace
}  // namespace tess::audio
