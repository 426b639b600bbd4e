#include "audio/capture_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/fake_capture_test_support.h"
#include "audio/source.h"

namespace tess::audio {
namespace {

using testing::FakeLib;

DeviceInfo dev(std::string name, int api, int inputs, double rate = 48000) {
  return DeviceInfo{std::move(name), api, inputs, rate};
}

// Keeps the list's order, so comparing the result checks the sorting and the tone's first place as
// well as the names.
std::vector<std::string> names(const std::vector<InputDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

// For tests that need a stream to be open but not its audio.
void noop_block(void*, const int16_t*, unsigned long) {}

class CaptureDevices : public ::testing::Test {
 protected:
  // Relies on probe_now being true by default: the first probe has run by the time this returns,
  // so list_inputs(false) can be checked straight away. A second call within a test starts over
  // with nothing cached.
  void use(std::shared_ptr<FakeLib> lib) {
    lib_ = lib;
    set_capture_lib_for_tests(lib);
  }
  // Runs after failed tests too, so shortened deadlines (down to 0.5 s) and a fake library don't
  // leak into the next test.
  void TearDown() override {
    set_capture_lib_for_tests(nullptr);
    set_deadlines_for_tests(PROBE_DEADLINE_S, LIB_CALL_DEADLINE_S);
  }
  // Set by use() alone; it stays null in tests that install a HangLib or SlowLib themselves.
  std::shared_ptr<FakeLib> lib_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Polls every 20 ms and checks f before the clock, so f runs at least once and a success during
// the last sleep still counts. It can overrun max_s by one sleep plus the time f takes.
bool eventually(const std::function<bool()>& f, double max_s) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!f()) {
    if (seconds_since(t0) > max_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A library that hangs where the test says until it is let go (a wedged sound server).
struct HangLib final : CaptureLib {
  FakeLib inner{std::vector<DeviceInfo>{DeviceInfo{"Dante", 0, 2, 48000}}};
  // The hang flags are read on entry to a call, while release is polled inside the wait. Once
  // release is true a set hang flag no longer blocks, so a test can let go without clearing it.
  std::atomic<bool> hang_init{false}, hang_open{false}, release{false};
  void wait() {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool initialize() override {
    if (hang_init.load()) wait();
    return inner.initialize();
  }
  void terminate() override { inner.terminate(); }
  std::vector<DeviceInfo> devices() override { return inner.devices(); }
  std::vector<std::string> host_apis() override { return inner.host_apis(); }
  std::unique_ptr<InputStream> open_input(int d, int c, double r, unsigned long b, BlockFn f, void* x) override {
    if (hang_open.load()) wait();
    return inner.open_input(d, c, r, b, f, x);
  }
};

// WASAPI (API 2) is expected although MME and DirectSound come earlier and also have inputs;
// otherwise the same microphone would be offered several times. The index stays the position in
// the full device list, so "Line In" sorts first yet keeps 6.
TEST(PickInputs, OneHostApiOfTheWindowsListsAndNoPseudoDevices) {
  const std::vector<std::string> apis = {"MME", "Windows DirectSound", "Windows WASAPI", "Windows WDM-KS"};
  const std::vector<DeviceInfo> devices = {
      dev("Microsoft Sound Mapper - Input", 0, 2),              // 0
      dev("Microphone (Realtek High Defini", 0, 2),             // 1
      dev("Speakers (Realtek)", 0, 0),                          // 2
      dev("Primary Sound Capture Driver", 1, 2),                // 3
      dev("Microphone (Realtek High Definition Audio)", 1, 2),  // 4
      dev("Microphone (Realtek High Definition Audio)", 2, 2),  // 5
      dev("Line In (Realtek)", 2, 2),                           // 6
      dev("Microphone (Realtek High Definition Audio)", 3, 2),  // 7
  };
  const auto picked = _pick_inputs(devices, apis);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].name, "Line In (Realtek)");
  EXPECT_EQ(picked[0].index, 6);
  EXPECT_EQ(picked[1].name, "Microphone (Realtek High Definition Audio)");
  EXPECT_EQ(picked[1].index, 5);
}

// API 0 has just an output and API 1 a device with no inputs, so API 2 is the lowest that
// qualifies. "alpha" comes before "Zed" because case is ignored; plain byte order would put the
// capital Z first.
TEST(PickInputs, LowestHostApiWithAnInputWhenNoneIsKnownAndSaneRecords) {
  const auto picked =
      _pick_inputs({dev("out only", 0, 0), dev("  b dev  ", 1, 0), dev("Zed", 2, 3, 0), dev("alpha", 2, 1, 44100)},
                   {"JACK", "Other", "Odd"});
  ASSERT_EQ(names(picked), (std::vector<std::string>{"alpha", "Zed"}));
  EXPECT_EQ(picked[1].rate, DEFAULT_RATE) << "a device without a default rate is offered at 48 kHz";
  EXPECT_EQ(picked[1].channels, 3);
  EXPECT_EQ(picked[0].rate, 44100);
  // Empty and blank names are dropped even though both devices have inputs.
  EXPECT_TRUE(_pick_inputs({dev("", 0, 2), dev("   ", 0, 2)}, {"ALSA"}).empty());
}

TEST_F(CaptureDevices, ToneFirstThenInputsAndToneAloneWithoutALibrary) {
  // "USB" has no input channels, so the expected list is the tone plus "Dante", two entries.
  use(std::make_shared<FakeLib>(std::vector<DeviceInfo>{dev("Dante", 0, 64), dev("USB", 0, 0)}));
  auto list = list_inputs(false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].tone);
  EXPECT_EQ(to_json(list[0]).dump(), R"j({"index":"tone","name":"Test tone (1 kHz)","channels":1,"rate":24000})j");
  EXPECT_EQ(list[1].name, "Dante");

  auto broken = std::make_shared<FakeLib>(std::vector<DeviceInfo>{dev("Dante", 0, 64)});
  broken->fail_init = true;
  use(broken);
  EXPECT_EQ(list_inputs(true).size(), 1u);
  EXPECT_TRUE(available()) << "the module is there even when its library did not load";
  EXPECT_FALSE(rescan(true));
}

TEST_F(CaptureDevices, RescanRules) {
  use(std::make_shared<FakeLib>(std::vector<DeviceInfo>{dev("A", 0, 2)}));
  ASSERT_EQ(list_inputs(false).size(), 2u);
  lib_->set_devices({dev("A", 0, 2), dev("Late", 0, 2)});
  EXPECT_EQ(list_inputs(false).size(), 2u) << "a device started later shows only after a rescan";
  // Succeeds right after the probe made by use(), so that first probe does not start the 2 s
  // limit; this rescan does, and the next unforced one is refused.
  EXPECT_TRUE(rescan(false));
  EXPECT_EQ(list_inputs(false).size(), 3u);
  EXPECT_FALSE(rescan(false)) << "a second rescan within 2 s";
  EXPECT_FALSE(rescan_in_background()) << "a background one within 2 s";
  EXPECT_TRUE(rescan(true)) << "forced ignores the 2 s";
  {
    auto open = OpenCapture::open(0, 2, 48000, noop_block, nullptr);
    ASSERT_TRUE(open);
    EXPECT_EQ(open_streams(), 1);
    // Read after the open, so the comparison below covers just the two refused rescans: they must
    // be turned down before the library is shut down.
    const int terminates = lib_->terminates.load();
    EXPECT_FALSE(rescan(true)) << "not even forced while a capture is open";
    EXPECT_FALSE(rescan_in_background());
    EXPECT_EQ(lib_->terminates.load(), terminates);
  }
  EXPECT_EQ(open_streams(), 0);
  EXPECT_TRUE(rescan(true));
}

TEST_F(CaptureDevices, BackgroundRescanServesTheCachedList) {
  // A library whose restart takes a while, like the Windows ones.
  struct SlowLib final : CaptureLib {
    // Its first probe runs with slow still false, which fills the cache; the rescan started later
    // is the one that blocks.
    FakeLib inner{std::vector<DeviceInfo>{dev("Cached", 0, 2)}};
    std::atomic<bool> slow{false}, release{false};
    bool initialize() override {
      while (slow.load() && !release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return inner.initialize();
    }
    void terminate() override { inner.terminate(); }
    std::vector<DeviceInfo> devices() override { return inner.devices(); }
    std::vector<std::string> host_apis() override { return inner.host_apis(); }
    std::unique_ptr<InputStream> open_input(int d, int c, double r, unsigned long b, BlockFn f, void* x) override {
      return inner.open_input(d, c, r, b, f, x);
    }
  };
  auto lib = std::make_shared<SlowLib>();
  set_capture_lib_for_tests(lib);
  ASSERT_EQ(list_inputs(false).size(), 2u);
  lib->slow = true;
  ASSERT_TRUE(rescan_in_background());
  EXPECT_TRUE(rescanning());
  EXPECT_FALSE(rescan_in_background()) << "one at a time";
  // Asking for a fresh list while a rescan is stuck must return the earlier result at once, not
  // wait or come back with the tone alone.
  const auto during = list_inputs(true);
  ASSERT_EQ(names(during), (std::vector<std::string>{"Test tone (1 kHz)", "Cached"}));
  lib->release = true;
  EXPECT_TRUE(wait_for_rescan(10));
  EXPECT_FALSE(rescanning());
  set_capture_lib_for_tests(nullptr);
}

// Streams open and close on one thread while others rescan and list as fast as they can:
// the library is never shut down under an open stream (run under TSan too).
TEST_F(CaptureDevices, RescanNeverRunsUnderAnOpenStream) {
  use(std::make_shared<FakeLib>(std::vector<DeviceInfo>{dev("A", 0, 2)}));
  std::atomic<bool> stop{false};
  std::atomic<int> rescans{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t)
    workers.emplace_back([&] {
      while (!stop.load()) {
        // Counts just the rescans that ran; those refused because a stream was open return false.
        if (rescan(true)) rescans.fetch_add(1);
        list_inputs(true);
      }
    });
  // Runs at least 300 rounds, then goes on until 20 rescans have got through between streams, with
  // 200000 rounds as the cap. If the 20th comes at round 120, it still runs to 300. An open may
  // come back empty here, which is not a failure.
  for (int i = 0; i < 200000 && (i < 300 || rescans.load() < 20); ++i) {
    auto open = OpenCapture::open(0, 2, 48000, noop_block, nullptr);
    if (open) {
      EXPECT_TRUE(open->active());
    }
  }
  stop = true;
  for (auto& w : workers) w.join();
  // The workers' list_inputs(true) calls may have left a background rescan running; it has to
  // finish before the final checks.
  wait_for_rescan(10);
  EXPECT_FALSE(lib_->terminated_under_open.load());
  EXPECT_GT(rescans.load(), 0);
  EXPECT_EQ(open_streams(), 0);
}

// Pa_Initialize never returns: nothing that answers a request waits for it, the tone still
// plays, and once the sound system answers again a rescan lists its devices.
TEST_F(CaptureDevices, AnInitialiseThatNeverReturnsHoldsUpNothing) {
  auto lib = std::make_shared<HangLib>();
  lib->hang_init = true;
  set_deadlines_for_tests(0.5, 0.5);
  // probe_now is false because the first probe would hang inside this call. The flag and the
  // deadlines are set beforehand so that probe meets both.
  set_capture_lib_for_tests(lib, false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(available());
  const auto list = list_inputs(true);
  const CaptureState st = capture_state();
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Test tone (1 kHz)"}));
  EXPECT_TRUE(rescanning());
  EXPECT_FALSE(st.listed);
  EXPECT_EQ(st.note, "looking for audio inputs");

  // The probe is given up after 0.5 s; the 5 s is slack for a slow machine.
  ASSERT_TRUE(eventually([] { return !rescanning(); }, 5));
  EXPECT_NE(capture_state().note.find("did not answer within"), std::string::npos) << capture_state().note;
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpenCapture::open(0, 2, 48000, noop_block, nullptr))
      << "no capture of a sound system that did not answer";
  EXPECT_LT(seconds_since(t0), 1.0);

  Source tone(TONE_KEY, 1, "");
  auto heard = std::make_shared<ListenerQueue>();
  tone.add(heard);
  tone.start();
  EXPECT_FALSE(heard->take(1000).empty()) << "the tone plays while the sound system hangs";
  tone.stop();

  lib->release = true;
  // Works although hang_init is still set, since release ends the wait at once. Being forced, it
  // also need not sit out the 30 s retry delay after the overrun.
  EXPECT_TRUE(rescan(true)) << "a later look picks the devices up";
  EXPECT_EQ(names(list_inputs(false)), (std::vector<std::string>{"Test tone (1 kHz)", "Dante"}));
  EXPECT_TRUE(capture_state().listed);
  EXPECT_EQ(capture_state().note, "");
}

// A stream open that never returns is given up at the deadline; what it opens late is closed.
TEST_F(CaptureDevices, AStreamOpenThatNeverReturnsIsGivenUp) {
  auto lib = std::make_shared<HangLib>();
  set_deadlines_for_tests(2, 0.5);
  set_capture_lib_for_tests(lib);
  // Set after the library is installed; the probe opens no stream, so the device is already listed
  // and the hang hits the capture itself.
  lib->hang_open = true;
  Source src("0", 1, "");
  const auto t0 = std::chrono::steady_clock::now();
  src.start();
  EXPECT_TRUE(src.failed());
  EXPECT_LT(seconds_since(t0), 3.0);
  lib->release = true;
  // Checks both the module's count and the fake's own list of streams, so a stream that opened
  // late and was merely forgotten would be caught.
  EXPECT_TRUE(eventually([&] { return open_streams() == 0 && lib->inner.open_streams().empty(); }, 5))
      << "the stream that opened after the deadline is closed behind it";
  src.stop();
  lib->hang_open = false;
  auto open = OpenCapture::open(0, 2, 48000, noop_block, nullptr);
  EXPECT_TRUE(open) << "the library thread is free again";
}

// The probe program: one that never exits is killed at the deadline, its answer is read back,
// and garbage is a failed probe.
TEST_F(CaptureDevices, ProbeProgramAnswersOverrunsAndGarbage) {
  set_capture_lib_for_tests(nullptr);
  set_deadlines_for_tests(0.5, 0.5);
  Probe listed;
  listed.result = Probe::Result::listed;
  listed.devices = {DeviceInfo{"Line \"In\"", 0, 2, 44100}, DeviceInfo{"Out", 0, 0, 48000}};
  listed.host_apis = {"ALSA"};
  const std::string answer = probe_text(listed);
  // One row per probe program: what rescan(true) returns, a piece of the resulting note, and the
  // list size with the tone counted. An empty note_has matches any note.
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    std::string note_has;
    size_t inputs;
  };
  // The order matters because the list carries over between rows. The good answer gives 2 entries
  // (tone and "Line"; "Out" has no inputs), unreadable output keeps those 2, and a library that
  // did not start cuts the list to the tone. The answer is passed through %s because printf would
  // otherwise interpret its backslashes and break the escaped quotes.
  const std::vector<Case> cases = {
      {{"sleep", "30"}, false, "did not answer within", 1},
      {{"printf", "%s", answer}, true, "", 2},
      {{"printf", "not json"}, false, "could not be asked", 2},
      {{"printf", "{\"ok\": false}"}, false, "did not start", 1},
  };
  for (const Case& c : cases) {
    set_probe_program_for_tests(c.argv);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rescan(true), c.ok) << c.argv[0];
    // The first program sleeps 30 s, so staying under 3 s shows the deadline ended the wait.
    EXPECT_LT(seconds_since(t0), 3.0) << c.argv[0];
    EXPECT_NE(capture_state().note.find(c.note_has), std::string::npos) << capture_state().note;
    EXPECT_EQ(list_inputs(false).size(), c.inputs) << c.argv[0];
  }
  // The round trip keeps the quotes in the name and the output-only device: probe text carries the
  // raw records, and filtering happens later in _pick_inputs.
  const Probe back = parse_probe(answer);
  ASSERT_EQ(back.devices.size(), 2u);
  EXPECT_EQ(back.devices[0].name, "Line \"In\"");
  EXPECT_EQ(back.devices[0].default_rate, 44100);
  EXPECT_EQ(back.devices[1].max_inputs, 0);
}

}  // namespace
}  // namespace tess::audio
