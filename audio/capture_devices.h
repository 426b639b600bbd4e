// The process-wide capture state: the capture library behind its lock, the open-stream count,
// the rescan rules and the cached input list offered for patching.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/capture_lib.h"
#include "core/json_text.h"
#include "core/thread_annotations.h"

namespace tess::audio {

inline constexpr int FRAME_MS = 20;
inline constexpr int TONE_RATE = 24000;
inline constexpr const char* TONE_KEY = "tone";
inline constexpr double RESCAN_MIN_S = 2.0;
// Frames kept per listener (half a second); the oldest go first.
inline constexpr size_t LISTENER_QUEUE_FRAMES = 25;
inline constexpr int DEFAULT_RATE = 48000;

// One entry of the patch picker; the tone entry has tone set and no index.
struct InputDevice {
  bool tone = false;
  int index = -1;
  std::string name;
  int channels = 1;
  int rate = DEFAULT_RATE;
};
Json to_json(const InputDevice& d);
InputDevice tone_input();

// The capture inputs of one host API, sorted by lower-cased name (operating-system
// pseudo-devices and output-only devices left out).
std::vector<InputDevice> _pick_inputs(const std::vector<DeviceInfo>& devices,
                                      const std::vector<std::string>& host_apis);

// The sound system is asked for its inputs off the request path, in a short-lived child
// process ("audio probe") that is killed when it overruns, so a wedged sound server (a lock
// left behind by a killed JACK client, an initialise that never returns) holds nothing
// inside the station. The in-process library is used only by captures, on the "audio-lib"
// thread, and every wait for it has a deadline.
inline constexpr double PROBE_DEADLINE_S = 8.0;
// The probe's only argument; the program answers it before main runs (portaudio_lib.cpp).
inline constexpr const char* PROBE_FLAG = "--tessarine-audio-probe";
// After an overrun or a failed probe the next one starts when asked this much later.
inline constexpr double PROBE_RETRY_S = 30.0;
// A capture open, close or query that takes longer is given up (the stream then plays nothing).
inline constexpr double LIB_CALL_DEADLINE_S = 5.0;

// What one probe found.
struct Probe {
  enum class Result { listed, no_library, overran, failed };
  Result result = Result::failed;
  std::vector<DeviceInfo> devices;
  std::vector<std::string> host_apis;
};
// The probe's JSON line, as the child writes it and the station reads it back.
std::string probe_text(const Probe& p);
Probe parse_probe(const std::string& text);
// The child's side: asks lib and prints the JSON line on fd; for the probe program.
void run_probe(CaptureLib* lib, int fd);

// Where the capture inputs stand: listed, or why not (shown in the status payload).
struct CaptureState {
  bool listed = false;
  std::string note;  // empty when listed
};
CaptureState capture_state();

// True whenever this module is built in; never waits. Starts the first probe, or a retry
// that is due, in the background.
bool available();
// The tone entry, then the inputs of the last probe; fresh also starts a background rescan.
// Never waits.
std::vector<InputDevice> list_inputs(bool fresh);
// Probes the sound system again now (at most PROBE_DEADLINE_S), so devices started since
// show; true when it ran and listed them. Joins a probe already running instead of starting
// a second one.
bool rescan(bool force);
bool rescan_in_background();
// A probe is running, or none has finished yet.
bool rescanning();
// Waits (50 ms steps) until no background rescan runs; false when max_s passed first.
bool wait_for_rescan(double max_s);
// Capture streams open now.
int open_streams();
// The last probe found no capture library: every patch plays the tone.
bool library_missing();

// An open capture stream, counted in open_streams() for its lifetime.
class OpenCapture {
 public:
  // Opens device with all its input channels at rate; empty when that fails.
  static std::unique_ptr<OpenCapture> open(int device, int channels, int rate, BlockFn fn, void* ctx);
  ~OpenCapture();
  bool active();
  // What the library's callback reaches (capture_devices.cpp).
  struct Held;

 private:
  explicit OpenCapture(std::shared_ptr<Held> h) : held_(std::move(h)) {}
  std::shared_ptr<Held> held_;
};

// The device's default rate (48000 when it gives none) and input channels (at least 1);
// false when there is no such device or the library did not answer in time.
bool device_format(int device, int* rate, int* channels);

// Puts lib in place of PortAudio (nullptr: no capture library) and forgets every cached
// state; for tests, with no stream open. Probes are then made of lib on its own thread (with
// the same deadline) instead of a child process; probe_now runs the first one before it
// returns.
void set_capture_lib_for_tests(std::shared_ptr<CaptureLib> lib, bool probe_now = true);
// Shorter deadlines for the probe and the library calls; for tests.
void set_deadlines_for_tests(double probe_s, double call_s);
// The probe program (argv) in place of this program's own; for tests.
void set_probe_program_for_tests(std::vector<std::string> argv);

}  // namespace tess::audio
