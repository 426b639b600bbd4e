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
std::vector<InputDevice> _pick_inputs(const std::vector<DeviceInfo>& devices, const std::vector<std::string>& host_apis);

// True whenever this module is built in; the first call loads the capture library.
bool available();
// The tone entry, then the current capture inputs; fresh also starts a background rescan.
std::vector<InputDevice> list_inputs(bool fresh);
// Shuts the library down and starts it again, so devices started since show; true when it ran.
bool rescan(bool force);
bool rescan_in_background();
bool rescanning();
// Waits (50 ms steps) until no background rescan runs; false when max_s passed first.
bool wait_for_rescan(double max_s);
// Capture streams open now.
int open_streams();

// Every call into the capture library is made under this lock, so no rescan runs in the
// middle of opening a stream.
extern RecursiveMutex LIBRARY_LOCK;
// The library when it loaded, else nullptr (only the test tone is offered then).
CaptureLib* capture_library() REQUIRES(LIBRARY_LOCK);

// An open capture stream, counted in open_streams() for its lifetime.
class OpenCapture {
 public:
  // Opens device with all its input channels at rate; empty when that fails.
  static std::unique_ptr<OpenCapture> open(int device, int channels, int rate, BlockFn fn, void* ctx);
  ~OpenCapture();
  bool active();

 private:
  explicit OpenCapture(std::unique_ptr<InputStream> s) : stream_(std::move(s)) {}
  std::unique_ptr<InputStream> stream_;
};

// The device's default rate (48000 when it gives none) and input channels (at least 1);
// false when there is no such device.
bool device_format(int device, int* rate, int* channels);

// Puts lib in place of PortAudio (nullptr: no capture library) and forgets every cached
// state; for tests, with no stream open.
void set_capture_lib_for_tests(std::shared_ptr<CaptureLib> lib);

}  // namespace tess::audio
