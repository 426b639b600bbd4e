#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/capture_devices.h"
#include "audio/capture_lib.h"

namespace tess::audio {
namespace {

struct Callback {
  BlockFn fn;
  void* ctx;
};

int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
  auto* cb = static_cast<Callback*>(user);
  if (input) cb->fn(cb->ctx, static_cast<const int16_t*>(input), frames);
  return paContinue;
}

class PaInput final : public InputStream {
 public:
  PaInput(PaStream* s, std::unique_ptr<Callback> cb) : stream_(s), cb_(std::move(cb)) {}
  ~PaInput() override {
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
  }
  bool active() override { return Pa_IsStreamActive(stream_) == 1; }

 private:
  PaStream* stream_;
  std::unique_ptr<Callback> cb_;
};

// Probing the sound system makes ALSA and JACK (which PortAudio links) write their complaints
// about devices and servers that are not there to stderr, on every start and rescan, into the
// console the operator reads. A failure that matters shows as a device missing from the list.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

class PortAudioLib final : public CaptureLib {
 public:
  bool initialize() override {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      snd_lib_error_set_handler(quiet_alsa);
      jack_set_error_function(quiet_jack);
      jack_set_info_function(quiet_jack);
    });
    return Pa_Initialize() == paNoError;
  }
  void terminate() override { Pa_Terminate(); }

  std::vector<DeviceInfo> devices() override {
    std::vector<DeviceInfo> out;
    const int n = Pa_GetDeviceCount();
    for (int i = 0; i < n; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      DeviceInfo info;
      if (d) {
        info.name = d->name ? d->name : "";
        info.host_api = d->hostApi;
        info.max_inputs = d->maxInputChannels;
        info.default_rate = d->defaultSampleRate;
      }
      out.push_back(std::move(info));
    }
    return out;
  }

  std::vector<std::string> host_apis() override {
    std::vector<std::string> out;
    const int n = Pa_GetHostApiCount();
    for (int i = 0; i < n; ++i) {
      const PaHostApiInfo* h = Pa_GetHostApiInfo(i);
      out.emplace_back(h && h->name ? h->name : "");
    }
    return out;
  }

  std::unique_ptr<InputStream> open_input(int device, int channels, double rate, unsigned long frames_per_block,
                                          BlockFn fn, void* ctx) override {
    if (device < 0 || device >= Pa_GetDeviceCount()) return nullptr;
    const PaDeviceInfo* d = Pa_GetDeviceInfo(device);
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels;
    in.sampleFormat = paInt16;
    in.suggestedLatency = d ? d->defaultLowInputLatency : 0.02;
    auto cb = std::make_unique<Callback>(Callback{fn, ctx});
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, &in, nullptr, rate, frames_per_block, paNoFlag, on_block, cb.get()) != paNoError)
      return nullptr;
    if (Pa_StartStream(stream) != paNoError) {
      Pa_CloseStream(stream);
      return nullptr;
    }
    return std::make_unique<PaInput>(stream, std::move(cb));
  }
};

}  // namespace

std::shared_ptr<CaptureLib> make_portaudio_lib() {
  return std::make_shared<PortAudioLib>();
}

#if defined(__linux__)
namespace {
// The probe program is this program, started again with PROBE_FLAG alone: it answers before
// main (and before any of the station's own start-up) and ends without terminating the
// library, which could hang as its initialise can.
__attribute__((constructor)) void audio_probe_entry(int argc, char** argv, char**) {
  if (argc != 2 || !argv || !argv[1] || std::strcmp(argv[1], PROBE_FLAG) != 0) return;
  // A station that ends while it waits for the probe takes the probe with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(1);
  // Listing inputs must never start a JACK server (one left behind outlives the probe).
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  PortAudioLib lib;
  run_probe(&lib, STDOUT_FILENO);
  ::_exit(0);
}
}  // namespace
#endif

}  // namespace tess::audio
