#include "audio/module.h"

#include "audio/audio_hub.h"
#include "audio/audio_routes.h"
#include "audio/capture_devices.h"
#include "host/problem_report.h"

namespace tess::audio {

namespace {

// The inputs as last listed (no rescan: the report is read on a request).
std::string devices_line() {
  if (!_audio_available()) return "capture unavailable";
  std::string out;
  for (const InputDevice& d : list_inputs(false)) {
    if (d.tone) continue;
    out += (out.empty() ? "" : ", ") + d.name + " (" + std::to_string(d.channels) + " ch, " + std::to_string(d.rate) +
           " Hz)";
  }
  return out.empty() ? "no inputs" : out;
}

}  // namespace

void add_module(http::Module& m) {
  register_audio_routes(m.routes());
  m.sets("host.diag.audio", [] { host::diag_hooks().audio.set(devices_line); });
}

}  // namespace tess::audio
