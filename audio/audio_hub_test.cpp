/*
 * Runs the hub against a fake capture library and a temporary data folder, so no sound hardware is
 * needed. The tests follow a patch from raw input to the saved file and back, then from subscribe
 * through fed samples to the listeners' queues. Feeding a block by hand stands for the sound card,
 * and the count of open streams shows whether captures are shared and closed.
 */
#include "audio/audio_hub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/fake_capture_test_support.h"
#include "core/data_folder.h"

namespace tess::audio {
namespace {

using testing::FakeLib;

// Owns a fresh folder for as long as the object lives; the destructor deletes it with everything
// the hub saved there.
struct TempFolder {
  TempFolder() {
    char tmpl[] = "/tmp/tess_audio_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets its own fixture, hence an empty folder and a new fake library. Device 0 has two
// inputs and device 1 has none, so only "Two" can be listed as an input.
class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    // 150 Hz: a frame is 3 samples.
    lib_ = std::make_shared<FakeLib>(std::vector<DeviceInfo>{{"Two", 0, 2, 150}, {"Outputs", 0, 0, 48000}});
    set_capture_lib_for_tests(lib_);
  }
  // A null library leaves the capture code with nothing to ask, so no later call reaches this
  // test's fake.
  void TearDown() override { set_capture_lib_for_tests(nullptr); }
  Json patch_of(AudioHub& hub, const std::string& key) {
    const Json m = hub.patch_map();
    // A missing key gives a null Json, whose text "null" is what the table expects for a removed
    // patch.
    return m.contains(key) ? m[key] : Json();
  }
  TempFolder dir_;
  std::shared_ptr<FakeLib> lib_;
};

TEST_F(Hub, SetPatchCleansWhatComesIn) {
  struct Case {
    std::optional<std::string> device;
    std::string channel, name;
    const char* stored;  // JSON text, or "null" for no patch
  };
  // The names show where each one came from: " 0 " takes "Two" from the device list, while "3"
  // matches no listed device and stores no name.
  const Case cases[] = {
      {"saved:7", "2", "Dante Virtual Soundcard (x64) (not found)",
       R"j({"device": 7, "channel": 2, "name": "Dante Virtual Soundcard (x64)"})j"},
      {"tone", "1", "", R"j({"device": "tone", "channel": 1})j"},
      {"3", "2", "", R"j({"device": 3, "channel": 2})j"},
      {" 0 ", "", "", R"j({"device": 0, "channel": 1, "name": "Two"})j"},
      {"0", "x", "  Two  (NOT FOUND) ", R"j({"device": 0, "channel": 1, "name": "Two"})j"},
      {"none", "1", "", "null"},
      {"", "1", "", "null"},
      {std::nullopt, "1", "", "null"},
  };
  AudioHub hub(dir_.path);
  for (const Case& c : cases) {
    // A patch is set first, so the cases expecting "null" prove a removal and not just that
    // nothing was added.
    hub.set_patch("10.0.0.1:1", "5", "1", "");
    hub.set_patch("10.0.0.1:1", c.device, c.channel, c.name);
    EXPECT_EQ(to_json_text(patch_of(hub, "10.0.0.1:1")), c.stored) << c.device.value_or("(none)");
    // A second hub on the same folder sees only what reached the file.
    AudioHub reread(dir_.path);
    EXPECT_EQ(reread.patch_map(), hub.patch_map()) << "saved as set";
  }
  // Key and name are cut to their limits: 100 bytes become 64, and 300 become 120.
  hub.set_patch(std::string(100, 'k'), "tone", "1", "");
  hub.set_patch("k2", "1", "1", std::string(300, 'n'));
  EXPECT_TRUE(hub.patch_map().contains(std::string(64, 'k')));
  EXPECT_EQ(patch_of(hub, "k2")["name"].get<std::string>().size(), PATCH_NAME_MAX);
}

TEST_F(Hub, GarbagePatchFileReadsAsDefaults) {
  // These cover text that is no JSON, JSON that is no object, and an object whose entries each
  // fail: not an object, a negative device, no device. The last key is far over the 64-byte limit.
  const std::string cases[] = {
      "",
      "{",
      "[1, 2]",
      "\x89PNG\r\n\x1a\n\0\0",
      "null",
      R"j({"a": 5, "b": {"device": -3}, "c": {"channel": 2}})j",
      std::string("{\"") + std::string(100000, 'x') + "\": {\"device\": 1}}",
  };
  for (const std::string& bytes : cases) {
    write(dir_.path / PATCH_FILE, bytes);
    AudioHub hub(dir_.path);
    EXPECT_EQ(hub.patch_map(), Json::object()) << bytes.substr(0, 40);
  }
  // Usable entries are repaired instead of dropped: the channel "x" becomes 1 and the plus signs
  // become blanks.
  write(
      dir_.path / PATCH_FILE,
      R"j({"k": {"device": "tone", "channel": "x"}, "m": {"device": 4, "channel": 3, "name": "Dante+Virtual+Soundcard"}})j");
  AudioHub hub(dir_.path);
  EXPECT_EQ(
      to_json_text(hub.patch_map()),
      R"j({"k": {"device": "tone", "channel": 1}, "m": {"device": 4, "channel": 3, "name": "Dante Virtual Soundcard"}})j");
  write(dir_.path / PATCH_FILE, R"j({"n": {"device": 1, "channel": 1}})j");
  // Loading replaces the map and does not merge: "k" and "m" are gone afterwards.
  hub._load();
  EXPECT_EQ(to_json_text(hub.patch_map()), R"j({"n": {"device": 1, "channel": 1}})j") << "reload after a show wrote it";
}

TEST_F(Hub, ListenersShareOneCaptureThatStopsWithTheLast) {
  AudioHub hub(dir_.path);
  hub.set_patch("a", "0", "2", "");
  hub.set_patch("b", "0", "2", "");  // another card on the same device channel
  // A card without a patch gets no rate and starts no source.
  EXPECT_EQ(hub.subscribe("nobody", std::make_shared<ListenerQueue>()), std::nullopt);
  auto one = std::make_shared<ListenerQueue>(), two = std::make_shared<ListenerQueue>();
  EXPECT_EQ(hub.subscribe("a", one), 150);
  EXPECT_EQ(hub.subscribe("b", two), 150);
  EXPECT_EQ(hub.sources(), 1u);
  EXPECT_EQ(open_streams(), 1);
  // Two channels interleaved, so three sample pairs. Channel 2 is 2, 4, 6, sent as 16-bit values
  // with the low byte first.
  lib_->open_streams().at(0)->feed({1, 2, 3, 4, 5, 6});
  for (auto* q : {one.get(), two.get()}) {
    auto got = q->take(2000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], std::string("\x02\x00\x04\x00\x06\x00", 6));
  }
  hub.unsubscribe(one);
  EXPECT_EQ(open_streams(), 1) << "one listener is left";
  hub.unsubscribe(two);
  EXPECT_EQ(open_streams(), 0);
  EXPECT_EQ(hub.sources(), 0u);
}

TEST_F(Hub, FiftyListenersAndOneThatNeverReads) {
  AudioHub hub(dir_.path);
  hub.set_patch("a", "0", "1", "");
  auto idle = std::make_shared<ListenerQueue>();
  ASSERT_TRUE(hub.subscribe("a", idle));
  std::vector<std::shared_ptr<ListenerQueue>> qs(50);
  for (auto& q : qs) {
    q = std::make_shared<ListenerQueue>();
    ASSERT_TRUE(hub.subscribe("a", q));
  }
  EXPECT_EQ(open_streams(), 1);
  auto stream = lib_->open_streams().at(0);
  std::vector<size_t> got(qs.size(), 0);
  // Every listener is drained after each block, so none of the fifty queues fills up. The idle one
  // is never read and must not hold the others back.
  for (int frame = 0; frame < 100; ++frame) {
    stream->feed({1, 0, 2, 0, 3, 0});
    for (size_t i = 0; i < qs.size(); ++i) got[i] += qs[i]->take(2000).size();
  }
  for (size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(got[i], 100u) << "listener " << i;
  EXPECT_EQ(idle->size(), LISTENER_QUEUE_FRAMES) << "the idle one keeps half a second";
  // Of 100 frames fed, 75 were dropped and 25 remain.
  EXPECT_EQ(idle->dropped(), 75u);
  for (auto& q : qs) hub.unsubscribe(q);
  hub.unsubscribe(idle);
  EXPECT_EQ(open_streams(), 0);
}

TEST_F(Hub, PatchFollowsTheDeviceNameAndDeviceWithoutInputsPlaysNothing) {
  AudioHub hub(dir_.path);
  // Saved while "Two" was device 7; now it is device 0.
  hub.set_patch("a", "7", "1", "Two");
  auto q = std::make_shared<ListenerQueue>();
  ASSERT_TRUE(hub.subscribe("a", q));
  ASSERT_EQ(lib_->open_streams().size(), 1u);
  // The stored number 7 lost to the name, which the list holds at 0.
  EXPECT_EQ(lib_->open_streams()[0]->device, 0);
  hub.unsubscribe(q);

  // Device 1 is not among the inputs, so no name is stored and subscribe uses the number as it
  // stands.
  hub.set_patch("b", "1", "1", "");  // "Outputs": no input channel
  auto silent = std::make_shared<ListenerQueue>();
  EXPECT_EQ(hub.subscribe("b", silent), 48000) << "the stream announces a rate and then carries pings";
  EXPECT_EQ(open_streams(), 0);
  EXPECT_TRUE(silent->take(100).empty());
  hub.unsubscribe(silent);
  EXPECT_EQ(hub.sources(), 0u);
}

TEST_F(Hub, DeviceGoneMidCaptureAndBack) {
  AudioHub hub(dir_.path);
  hub.set_patch("a", "0", "1", "");
  auto first = std::make_shared<ListenerQueue>();
  ASSERT_TRUE(hub.subscribe("a", first));
  lib_->open_streams().at(0)->active = false;
  // The capture notices the dead stream on its own thread, so this polls for up to 400 times 5 ms,
  // two seconds.
  for (int i = 0; i < 400 && open_streams() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(open_streams(), 0);
  // A new listener gets a fresh capture of the device; the stranded one hears nothing.
  auto second = std::make_shared<ListenerQueue>();
  ASSERT_TRUE(hub.subscribe("a", second));
  ASSERT_EQ(open_streams(), 1);
  lib_->open_streams().at(0)->feed({7, 0, 8, 0, 9, 0});
  EXPECT_EQ(second->take(2000).size(), 1u);
  EXPECT_TRUE(first->take(50).empty());
  // The stranded listener's source ends here although its key now belongs to the second capture,
  // which must stay open.
  hub.unsubscribe(first);
  EXPECT_EQ(open_streams(), 1);
  hub.unsubscribe(second);
  EXPECT_EQ(open_streams(), 0);
}

}  // namespace
}  // namespace tess::audio
