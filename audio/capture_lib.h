// The capture library as the audio solo uses it: device and host-API enumeration, shutdown
// and start (to rescan), and callback input streams of 16-bit samples. PortAudio is the real
// one; tests put a simulated library in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tess::audio {

struct DeviceInfo {
  std::string name;
  int host_api = 0;
  int max_inputs = 0;
  double default_rate = 0;  // 0 when the device gives none
};

// Called on the library's own thread with one block of interleaved samples. It must neither
// block nor allocate.
using BlockFn = void (*)(void* ctx, const int16_t* interleaved, unsigned long frames);

// An open, started input stream; the destructor stops and closes it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // False once the device has gone away or the stream stopped by itself.
  virtual bool active() = 0;
};

// Not thread-safe: every call is made under the library lock (capture_devices.h).
class CaptureLib {
 public:
  virtual ~CaptureLib() = default;
  virtual bool initialize() = 0;
  virtual void terminate() = 0;
  virtual std::vector<DeviceInfo> devices() = 0;
  virtual std::vector<std::string> host_apis() = 0;
  // Opens and starts a stream of `channels` interleaved channels; nullptr on failure.
  virtual std::unique_ptr<InputStream> open_input(int device, int channels, double rate, unsigned long frames_per_block,
                                                  BlockFn fn, void* ctx) = 0;
};

// PortAudio; nullptr when this build has no capture library.
std::shared_ptr<CaptureLib> make_portaudio_lib();

}  // namespace tess::audio
