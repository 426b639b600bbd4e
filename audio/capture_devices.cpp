#include "audio/capture_devices.h"


#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/text.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "platform/thread_name.h"

namespace tess::audio {

RecursiveMutex LIBRARY_LOCK;

namespace {

struct LibState {
  std::shared_ptr<CaptureLib> lib;
  bool loaded = false;  // lib was asked to initialise
  bool ready = false;   // and it did
  bool test_lib = false;
};
LibState LIB GUARDED_BY(LIBRARY_LOCK);
// Its own lock: the list is served while a rescan holds the library lock.
Mutex CACHE_MUTEX;
std::vector<InputDevice> CACHED GUARDED_BY(CACHE_MUTEX);

// Written under LIBRARY_LOCK, read without it by the background-rescan gate.
std::atomic<int> OPEN_STREAMS{0};
std::atomic<double> LAST_RESCAN{-1e9};
std::atomic<bool> RESCANNING{false};
// Set once the library was loaded: the status payload asks on every poll and must never
// wait behind a capture that is opening or closing.
std::atomic<bool> LOAD_TRIED{false};
// Mirrors LIB.ready for the readers that must not wait behind a rescan.
std::atomic<bool> LIB_PRESENT{false};
Mutex START_LOCK;

bool is_input(const DeviceInfo& d) {
  if (d.max_inputs <= 0) return false;
  const std::string name = lower(trim(d.name));
  if (name.empty()) return false;
  for (const char* pseudo : {"sound mapper", "primary sound capture", "microsoft sound"})
    if (name.find(pseudo) != std::string::npos) return false;
  return true;
}

// Enumerates and stores the cached list; the library must be ready.
std::vector<InputDevice> enumerate() REQUIRES(LIBRARY_LOCK) {
  std::vector<InputDevice> found;
  try {
    found = _pick_inputs(LIB.lib->devices(), LIB.lib->host_apis());
  } catch (...) {
    dbg("audio enumerate");
    return {};
  }
  MutexLock hold(CACHE_MUTEX);
  CACHED = found;
  return found;
}

}  // namespace

Json to_json(const InputDevice& d) {
  return Json{{"index", d.tone ? Json(TONE_KEY) : Json(d.index)},
              {"name", d.name},
              {"channels", d.channels},
              {"rate", d.rate}};
}

InputDevice tone_input() { return InputDevice{true, -1, "Test tone (1 kHz)", 1, TONE_RATE}; }

std::vector<InputDevice> _pick_inputs(const std::vector<DeviceInfo>& devices, const std::vector<std::string>& host_apis) {
  auto has_input = [&](int api) {
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.host_api == api && is_input(d); });
  };
  // Windows lists one physical input once per host API: keep a single one.
  int chosen = -1;
  for (const char* preferred : {"Windows WASAPI", "Core Audio", "ALSA", "Windows DirectSound", "Windows WDM-KS", "MME"}) {
    for (size_t api = 0; api < host_apis.size() && chosen < 0; ++api)
      if (host_apis[api] == preferred && has_input(static_cast<int>(api))) chosen = static_cast<int>(api);
    if (chosen >= 0) break;
  }
  if (chosen < 0) {
    int lowest = -1;
    for (const DeviceInfo& d : devices)
      if (is_input(d) && (lowest < 0 || d.host_api < lowest)) lowest = d.host_api;
    chosen = lowest;
  }
  std::vector<InputDevice> out;
  if (chosen < 0) return out;
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceInfo& d = devices[i];
    if (d.host_api != chosen || !is_input(d)) continue;
    const int rate = d.default_rate >= 1 && d.default_rate < 1e7 ? static_cast<int>(d.default_rate) : DEFAULT_RATE;
    out.push_back(InputDevice{false, static_cast<int>(i), trim(d.name), std::max(1, d.max_inputs), rate});
  }
  std::stable_sort(out.begin(), out.end(), [](const InputDevice& a, const InputDevice& b) { return lower(a.name) < lower(b.name); });
  return out;
}

CaptureLib* capture_library() {
  if (!LIB.loaded) {
    LIB.loaded = true;
    if (!LIB.test_lib) LIB.lib = make_portaudio_lib();
    try {
      LIB.ready = LIB.lib && LIB.lib->initialize();
    } catch (...) {
      dbg("audio initialise");
      LIB.ready = false;
    }
    LIB_PRESENT.store(LIB.ready);
  }
  return LIB.ready ? LIB.lib.get() : nullptr;
}

bool available() {
  if (!LOAD_TRIED.load()) {
    RecursiveLock hold(LIBRARY_LOCK);
    capture_library();
    LOAD_TRIED.store(true);
  }
  return true;
}

std::vector<InputDevice> list_inputs(bool fresh) {
  std::vector<InputDevice> out{tone_input()};
  {
    if (RESCANNING.load()) {
      // The library is being restarted: the picker is served from the last list.
      MutexLock hold(CACHE_MUTEX);
      out.insert(out.end(), CACHED.begin(), CACHED.end());
      return out;
    }
    RecursiveLock hold(LIBRARY_LOCK);
    if (!capture_library()) return out;
    const auto found = enumerate();
    out.insert(out.end(), found.begin(), found.end());
  }
  if (fresh) rescan_in_background();
  return out;
}

bool rescan(bool force) {
  RecursiveLock hold(LIBRARY_LOCK);
  if (!capture_library()) return false;
  // Terminating the library would kill an open capture.
  if (OPEN_STREAMS.load() > 0) return false;
  if (!force && core::mono_seconds() - LAST_RESCAN.load() < RESCAN_MIN_S) return false;
  LAST_RESCAN.store(core::mono_seconds());
  try {
    LIB.lib->terminate();
    LIB.ready = LIB.lib->initialize();
  } catch (...) {
    dbg("audio rescan");
    LIB.ready = false;
  }
  LIB_PRESENT.store(LIB.ready);
  return LIB.ready;
}

bool rescan_in_background() {
  available();  // loads the library once
  MutexLock start(START_LOCK);
  // Never waits on the library lock: a running rescan holds it for seconds.
  if (!LIB_PRESENT.load() || RESCANNING.load() || OPEN_STREAMS.load() > 0 || core::mono_seconds() - LAST_RESCAN.load() < RESCAN_MIN_S) return false;
  RESCANNING.store(true);
  try {
    std::thread([] {
      platform::name_thread("audio-rescan");
      try {
        rescan(true);
      } catch (...) {
        dbg("audio-rescan");
      }
      RESCANNING.store(false);
    }).detach();
  } catch (...) {
    RESCANNING.store(false);
    dbg("audio-rescan start");
    return false;
  }
  return true;
}

bool rescanning() { return RESCANNING.load(); }

bool wait_for_rescan(double max_s) {
  const double until = core::mono_seconds() + max_s;
  while (RESCANNING.load()) {
    if (core::mono_seconds() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int open_streams() { return OPEN_STREAMS.load(); }

bool device_format(int device, int* rate, int* channels) {
  RecursiveLock hold(LIBRARY_LOCK);
  CaptureLib* lib = capture_library();
  if (!lib || device < 0) return false;
  std::vector<DeviceInfo> all;
  try {
    all = lib->devices();
  } catch (...) {
    dbg("audio device_format");
    return false;
  }
  if (static_cast<size_t>(device) >= all.size()) return false;
  const DeviceInfo& d = all[static_cast<size_t>(device)];
  *rate = d.default_rate >= 1 && d.default_rate < 1e7 ? static_cast<int>(d.default_rate) : DEFAULT_RATE;
  *channels = std::max(1, d.max_inputs);
  return true;
}

std::unique_ptr<OpenCapture> OpenCapture::open(int device, int channels, int rate, BlockFn fn, void* ctx) {
  RecursiveLock hold(LIBRARY_LOCK);
  CaptureLib* lib = capture_library();
  if (!lib) return nullptr;
  std::unique_ptr<InputStream> s;
  try {
    s = lib->open_input(device, channels, rate, static_cast<unsigned long>(rate) * FRAME_MS / 1000, fn, ctx);
  } catch (...) {
    dbg("audio open");
  }
  if (!s) return nullptr;
  OPEN_STREAMS.fetch_add(1);
  return std::unique_ptr<OpenCapture>(new OpenCapture(std::move(s)));
}

OpenCapture::~OpenCapture() {
  RecursiveLock hold(LIBRARY_LOCK);
  try {
    stream_.reset();
  } catch (...) {
    dbg("audio close");
  }
  OPEN_STREAMS.fetch_sub(1);
}

bool OpenCapture::active() {
  RecursiveLock hold(LIBRARY_LOCK);
  try {
    return stream_->active();
  } catch (...) {
    dbg("audio active");
    return false;
  }
}

void set_capture_lib_for_tests(std::shared_ptr<CaptureLib> lib) {
  wait_for_rescan(30);
  RecursiveLock hold(LIBRARY_LOCK);
  if (LIB.ready && LIB.lib) LIB.lib->terminate();
  LIB = LibState{std::move(lib), false, false, true};
  LIB_PRESENT.store(false);
  LOAD_TRIED.store(false);
  MutexLock cache(CACHE_MUTEX);
  CACHED.clear();
  LAST_RESCAN.store(-1e9);
}

}  // namespace tess::audio
