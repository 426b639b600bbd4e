/*
 * Keeps a cached list of audio inputs and opens capture streams, with deadlines so that a stuck
 * sound system cannot hold callers for good. A probe asks for the devices, in a child process on
 * Linux and otherwise on the library thread, and probe_and_store puts the answer under CACHE_MUTEX
 * for the listing calls. Captures open only after a probe has listed devices, and they open, close
 * and are polled on the library thread. PROBING marks a running probe, OPEN_STREAMS holds rescans
 * back, and PROBE_GEN shows when the in-process library holds outdated device numbers.
 */
#include "audio/capture_devices.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/text.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "platform/child_process.h"
#include "platform/thread_name.h"

namespace tess::audio {

namespace {

using core::mono_seconds;

// ------------------------------------------------------------------ the library thread

// Every call into the in-process capture library runs on "audio-lib", one at a time, so no
// rescan runs in the middle of opening a stream. Callers wait with a deadline: a library
// stuck inside a call keeps only this thread.
class LibThread {
 public:
  // The thread starts with the first task. Tasks run in the order they were posted, which the late
  // close in OpenCapture::open relies on.
  void post(std::function<void()> task) {
    {
      std::lock_guard hold(m_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    platform::name_thread("audio-lib");
    std::unique_lock hold(m_);
    while (true) {
      wake_.wait(hold, [this] { return !queue_.empty(); });
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while the task runs, so posting never waits for a slow library call,
      // and a task may post another.
      hold.unlock();
      // An exception leaving the thread function would end the process, so it is logged here and
      // the loop goes on.
      try {
        task();
      } catch (...) {
        dbg("audio-lib");
      }
      hold.lock();
    }
  }
  std::mutex m_;  // std::mutex for the condition variable; guards the two below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

LibThread& lib_thread() {
  static LibThread* t = new LibThread;  // never destroyed: its thread outlives main
  return *t;
}

// Runs f on the library thread; nullopt when it did not finish within deadline_s (it still
// runs to its end there, later).
template <class R>
std::optional<R> lib_call(std::function<R()> f, double deadline_s) {
  // Shared by the caller and the task, because the caller may have given up and returned before
  // the task writes its value. Never call lib_call from the library thread itself: the new task
  // would wait behind the running one until the deadline.
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> value;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  lib_thread().post([d, f = std::move(f)] {
    // The call runs before m is taken. A timed wait must get m back before it can return, so
    // holding m through a stuck call would defeat the deadline.
    std::optional<R> v;
    try {
      v = f();
    } catch (...) {
      // A call that threw ends as done without a value, so the caller gets the same nullopt as
      // after a missed deadline.
      dbg("audio library call");
    }
    std::lock_guard hold(d->m);
    d->value = std::move(v);
    d->done = true;
    d->cv.notify_all();
  });
  std::unique_lock hold(d->m);
  if (!d->cv.wait_for(hold, std::chrono::duration<double>(deadline_s), [&] { return d->done; })) return std::nullopt;
  return std::move(d->value);
}

// The in-process library: touched only on the library thread.
struct LibState {
  std::shared_ptr<CaptureLib> lib;
  bool loaded = false;  // lib was asked to initialise
  bool ready = false;   // and it did
  long gen = 0;         // the probe generation its device numbers belong to
};
LibState LIB;

// ------------------------------------------------------------------ probes

Mutex CACHE_MUTEX;
std::vector<InputDevice> CACHED GUARDED_BY(CACHE_MUTEX);
bool LISTED GUARDED_BY(CACHE_MUTEX) = false;
std::string NOTE GUARDED_BY(CACHE_MUTEX) = "looking for audio inputs";
Probe::Result LAST_RESULT GUARDED_BY(CACHE_MUTEX) = Probe::Result::failed;
std::shared_ptr<CaptureLib> TEST_LIB GUARDED_BY(CACHE_MUTEX);
bool USE_TEST_LIB GUARDED_BY(CACHE_MUTEX) = false;
std::vector<std::string> PROBE_ARGV GUARDED_BY(CACHE_MUTEX);

// Changed only on the library thread, so a check made there cannot cross with a stream being
// opened or closed.
std::atomic<int> OPEN_STREAMS{0};
// Starts far in the past, so the first rescan is not turned down as too soon.
std::atomic<double> LAST_RESCAN{-1e9};
std::atomic<double> LAST_PROBE_END{-1e9};
std::atomic<bool> PROBING{false};
// Set once a probe has ended, whatever its result; until then rescanning() reports true.
std::atomic<bool> FIRST_DONE{false};
std::atomic<bool> LOAD_STARTED{false};
std::atomic<bool> MISSING{false};
// Set after a probe that overran or failed, so that available() starts another one later.
std::atomic<bool> RETRY_DUE{false};
// Counts the probes that listed devices. Device numbers are valid only within one generation.
std::atomic<long> PROBE_GEN{0};
std::atomic<double> PROBE_LIMIT_S{PROBE_DEADLINE_S};
std::atomic<double> CALL_LIMIT_S{LIB_CALL_DEADLINE_S};
Mutex START_LOCK;

bool is_input(const DeviceInfo& d) {
  if (d.max_inputs <= 0) return false;
  const std::string name = lower(trim(d.name));
  if (name.empty()) return false;
  // These entries stand for the system's default device and are no inputs of their own. The name
  // is already in lower case, so "Microsoft Sound Mapper - Input" matches "sound mapper".
  for (const char* pseudo : {"sound mapper", "primary sound capture", "microsoft sound"})
    if (name.find(pseudo) != std::string::npos) return false;
  return true;
}

// Asks lib (restarted, so devices started since show) on the library thread; nullopt when a
// capture stream is open, which a restart would kill.
std::optional<Probe> lib_probe(std::shared_ptr<CaptureLib> lib) {
  auto result = lib_call<std::optional<Probe>>(
      [lib]() -> std::optional<Probe> {
        // Checked here and not in the caller, because a stream may have been opened while this
        // task was queued.
        if (OPEN_STREAMS.load() > 0) return std::nullopt;
        Probe p;
        if (LIB.lib != lib) LIB = LibState{lib, false, false, 0};
        if (LIB.ready && LIB.lib) LIB.lib->terminate();
        LIB.loaded = true;
        LIB.ready = LIB.lib && LIB.lib->initialize();
        // The number PROBE_GEN will have once this result is stored: with PROBE_GEN at 4 this is
        // 5, and storing the list raises PROBE_GEN to 5. ensure_library then finds the two equal
        // and does not restart the library.
        LIB.gen = PROBE_GEN.load() + 1;
        if (!LIB.ready) {
          p.result = Probe::Result::no_library;
          return p;
        }
        p.devices = LIB.lib->devices();
        p.host_apis = LIB.lib->host_apis();
        p.result = Probe::Result::listed;
        return p;
      },
      PROBE_LIMIT_S.load());
  // Two layers of optional: an empty outer one means the call missed its deadline or threw, an
  // empty inner one means the probe was refused because of an open stream.
  if (!result) {
    Probe p;
    p.result = Probe::Result::overran;
    return p;
  }
  return *result;
}

std::optional<Probe> child_probe(const std::vector<std::string>& argv) {
  Probe p;
  // The child has its own copy of the library, so restarting it cannot harm a stream open here.
  // That is why this path never answers nullopt.
  const auto run = platform::run_child(argv, PROBE_LIMIT_S.load(), true);
  if (!run) return p;
  if (run->timed_out) {
    p.result = Probe::Result::overran;
    return p;
  }
  return parse_probe(run->out);
}

// One probe, its result stored; nullopt when it was refused.
std::optional<Probe::Result> probe_and_store() {
  std::shared_ptr<CaptureLib> lib;
  bool test = false;
  std::vector<std::string> argv;
  {
    // The settings are copied so that the lock is free during the probe, and status calls can
    // still read the last list.
    MutexLock hold(CACHE_MUTEX);
    lib = TEST_LIB;
    test = USE_TEST_LIB;
    argv = PROBE_ARGV;
  }
  std::optional<Probe> p;
  try {
#if defined(__linux__)
    // Without another program set, the running executable starts itself with the probe flag.
    if (!test && argv.empty()) argv = {"/proc/self/exe", PROBE_FLAG};
    p = test ? lib_probe(lib) : child_probe(argv);
#else
    // No probe program elsewhere yet: the library is asked on its own thread, with the deadline.
    p = lib_probe(test ? lib : make_portaudio_lib());
#endif
  } catch (...) {
    dbg("audio probe");
    p = Probe{};
  }
  LAST_PROBE_END.store(mono_seconds());
  // A refused probe changes neither the list nor the note nor the retry flag.
  if (!p) return std::nullopt;
  MutexLock hold(CACHE_MUTEX);
  LAST_RESULT = p->result;
  switch (p->result) {
    case Probe::Result::listed:
      CACHED = _pick_inputs(p->devices, p->host_apis);
      LISTED = true;
      NOTE.clear();
      MISSING.store(false);
      // Raised only with a new list; a library started under an older number is restarted before
      // the next capture.
      PROBE_GEN.fetch_add(1);
      break;
    case Probe::Result::no_library:
      // No library means no devices, so the list goes. MISSING then keeps later rescans from
      // starting.
      CACHED.clear();
      LISTED = false;
      NOTE = "no audio inputs: the capture library did not start (the test tone still plays)";
      MISSING.store(true);
      break;
    case Probe::Result::overran:
      // The last list stays: the devices are most likely still there.
      NOTE = "audio inputs not available: the sound system did not answer within " +
             std::to_string(static_cast<int>(PROBE_LIMIT_S.load() + 0.5)) +
             " s; asking again (the test tone still plays)";
      break;
    case Probe::Result::failed:
      NOTE =
          "audio inputs not available: the sound system could not be asked; asking again (the test tone still plays)";
      break;
  }
  // Only these two results may pass with time; available() asks again once PROBE_RETRY_S has gone
  // by.
  RETRY_DUE.store(p->result == Probe::Result::overran || p->result == Probe::Result::failed);
  return p->result;
}

// Starts a probe on "audio-rescan"; the caller has set PROBING.
bool start_probe_thread(bool count_as_rescan) {
  // The first probe and the retries are not counted, so they do not delay a rescan that is asked
  // for soon afterwards.
  if (count_as_rescan) LAST_RESCAN.store(mono_seconds());
  try {
    std::thread([] {
      platform::name_thread("audio-rescan");
      try {
        probe_and_store();
      } catch (...) {
        dbg("audio-rescan");
      }
      // Set before PROBING is cleared, so whoever waited for the probe to end finds FIRST_DONE
      // true.
      FIRST_DONE.store(true);
      PROBING.store(false);
    }).detach();
  } catch (...) {
    // No thread will clear the flag, so it is given back here; otherwise later probes would wait
    // for one that does not exist.
    PROBING.store(false);
    dbg("audio-rescan start");
    return false;
  }
  return true;
}

// Waits for a running probe to end (it has its own deadline).
void wait_probe_end() {
  // Two seconds more than the probe's own limit, so the probe normally ends first. The caller is
  // not told when the time ran out.
  const double until = mono_seconds() + PROBE_LIMIT_S.load() + 2;
  while (PROBING.load() && mono_seconds() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The library calls captures need; on the library thread.
bool ensure_library() {
  // With probes in a child process, the library is first made here, at the first capture. This
  // takes CACHE_MUTEX on the library thread, so no caller may hold that lock while it waits in
  // lib_call.
  if (!LIB.lib) {
    MutexLock hold(CACHE_MUTEX);
    LIB.lib = USE_TEST_LIB ? TEST_LIB : make_portaudio_lib();
  }
  if (!LIB.lib) return false;
  // Read before the library starts: if a probe finishes meanwhile, the stored number is too low
  // and the next call restarts the library.
  const long gen = PROBE_GEN.load();
  // Device numbers are those of the last probe: a library started before it is restarted
  // (never under an open stream).
  if (LIB.loaded && LIB.ready && LIB.gen < gen && OPEN_STREAMS.load() == 0) {
    LIB.lib->terminate();
    LIB.loaded = false;
  }
  if (!LIB.loaded) {
    LIB.loaded = true;
    LIB.ready = LIB.lib->initialize();
    LIB.gen = gen;
  }
  return LIB.ready;
}

bool library_listed() {
  MutexLock hold(CACHE_MUTEX);
  // Stays true after a probe that overran or failed, so captures can still open from the last
  // list.
  return LISTED;
}

}  // namespace

// ------------------------------------------------------------------ probe text

std::string probe_text(const Probe& p) {
  // Written as one line of JSON for parse_probe, which reads the same four fields per device. Host
  // APIs are sent in order, since host_api is a position in that list.
  Json devices = Json::array();
  for (const DeviceInfo& d : p.devices)
    devices.push_back(
        Json{{"name", d.name}, {"host_api", d.host_api}, {"inputs", d.max_inputs}, {"rate", d.default_rate}});
  return Json{{"ok", p.result == Probe::Result::listed}, {"devices", std::move(devices)}, {"host_apis", p.host_apis}}
             .dump() +
         "\n";
}

Probe parse_probe(const std::string& text) {
  Probe p;
  // Parsing without exceptions: bad or cut text gives a discarded value, which is not an object,
  // so the next check returns the unfilled Probe.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("ok") || !j["ok"].is_boolean()) return p;
  if (!j["ok"].get<bool>()) {
    p.result = Probe::Result::no_library;
    return p;
  }
  const auto devices = j.find("devices");
  const auto apis = j.find("host_apis");
  if (devices == j.end() || !devices->is_array() || apis == j.end() || !apis->is_array()) return p;
  // An entry that is no text becomes an empty name instead of being skipped, so the positions
  // after it still match host_api.
  for (const Json& a : *apis) p.host_apis.push_back(a.is_string() ? a.get<std::string>() : std::string());
  for (const Json& d : *devices) {
    // One malformed device rejects the whole answer. Skipping it would shift the numbers of the
    // devices behind it, and a capture would open the wrong one.
    if (!d.is_object()) return Probe{};
    DeviceInfo info;
    // The type is checked first because value() throws when the field holds another type. A field
    // that is absent takes the default.
    info.name = d.value("name", Json("")).is_string() ? d.value("name", std::string()) : std::string();
    info.host_api = d.value("host_api", Json(0)).is_number_integer() ? d.value("host_api", 0) : -1;
    info.max_inputs = d.value("inputs", Json(0)).is_number_integer() ? d.value("inputs", 0) : 0;
    info.default_rate = d.value("rate", Json(0)).is_number() ? d.value("rate", 0.0) : 0;
    p.devices.push_back(std::move(info));
  }
  p.result = Probe::Result::listed;
  return p;
}

void run_probe(CaptureLib* lib, int fd) {
  Probe p;
  // Stands unless the library starts, so a null library and one that fails to start both report
  // no_library.
  p.result = Probe::Result::no_library;
  if (lib && lib->initialize()) {
    p.result = Probe::Result::listed;
    p.devices = lib->devices();
    p.host_apis = lib->host_apis();
  }
  const std::string text = probe_text(p);
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so writing goes on from where it stopped. An error
    // ends the loop and leaves the reader with cut text.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// ------------------------------------------------------------------ inputs

Json to_json(const InputDevice& d) {
  // The tone is sent under its key, not as -1. The page can hand that value back as the device of
  // a patch.
  return Json{
      {"index", d.tone ? Json(TONE_KEY) : Json(d.index)}, {"name", d.name}, {"channels", d.channels}, {"rate", d.rate}};
}

InputDevice tone_input() {
  return InputDevice{true, -1, "Test tone (1 kHz)", 1, TONE_RATE};
}

std::vector<InputDevice> _pick_inputs(const std::vector<DeviceInfo>& devices,
                                      const std::vector<std::string>& host_apis) {
  auto has_input = [&](int api) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const DeviceInfo& d) { return d.host_api == api && is_input(d); });
  };
  // Windows lists one physical input once per host API: keep a single one.
  int chosen = -1;
  // In order of preference; an API counts only if it has a real input. With host_apis {"MME",
  // "Windows WASAPI"} and inputs in both, WASAPI at position 1 is chosen although MME comes first.
  for (const char* preferred :
       {"Windows WASAPI", "Core Audio", "ALSA", "Windows DirectSound", "Windows WDM-KS", "MME"}) {
    for (size_t api = 0; api < host_apis.size() && chosen < 0; ++api)
      if (host_apis[api] == preferred && has_input(static_cast<int>(api))) chosen = static_cast<int>(api);
    if (chosen >= 0) break;
  }
  if (chosen < 0) {
    // None of the preferred names has an input, so the API with the lowest number that has one is
    // taken.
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
    // The range is checked before the cast, because converting a double too large for int is
    // undefined. Rates outside it fall back to DEFAULT_RATE.
    const int rate = d.default_rate >= 1 && d.default_rate < 1e7 ? static_cast<int>(d.default_rate) : DEFAULT_RATE;
    // The index is the position in the library's full list, not in this shorter one, since opening
    // a stream needs that number.
    out.push_back(InputDevice{false, static_cast<int>(i), trim(d.name), std::max(1, d.max_inputs), rate});
  }
  // Stable, so devices with the same name keep the library's order and a search by name finds the
  // same one first.
  std::stable_sort(out.begin(), out.end(),
                   [](const InputDevice& a, const InputDevice& b) { return lower(a.name) < lower(b.name); });
  return out;
}

CaptureState capture_state() {
  MutexLock hold(CACHE_MUTEX);
  // After a failed retry the old list may still be there, but the note is set, so the state does
  // not count as ready.
  return CaptureState{LISTED && NOTE.empty(), NOTE};
}

bool available() {
  // Only the very first call gets past the exchange and starts the first probe. The answer is true
  // in any case, since the test tone needs no library.
  if (!LOAD_STARTED.exchange(true)) {
    MutexLock start(START_LOCK);
    if (!PROBING.exchange(true)) start_probe_thread(false);
  } else if (RETRY_DUE.load() && !PROBING.load() && mono_seconds() - LAST_PROBE_END.load() >= PROBE_RETRY_S) {
    // The sound system may have recovered: a later look picks its devices up.
    MutexLock start(START_LOCK);
    // Checked again under the lock, because another caller may have started the retry since the
    // first look.
    if (RETRY_DUE.load() && !PROBING.exchange(true)) start_probe_thread(false);
  }
  return true;
}

bool library_missing() {
  return MISSING.load();
}

std::vector<InputDevice> list_inputs(bool fresh) {
  available();
  std::vector<InputDevice> out{tone_input()};
  {
    MutexLock hold(CACHE_MUTEX);
    out.insert(out.end(), CACHED.begin(), CACHED.end());
  }
  // The list was copied before this, so a fresh request still returns the old devices; the new
  // ones show up in a later call.
  if (fresh) rescan_in_background();
  return out;
}

bool rescan(bool force) {
  // Three reasons to refuse: no library, an open stream that a restart would kill, or a rescan too
  // short a time ago. Force lifts only the last.
  if (FIRST_DONE.load() && MISSING.load()) return false;
  if (OPEN_STREAMS.load() > 0) return false;
  if (!force && mono_seconds() - LAST_RESCAN.load() < RESCAN_MIN_S) return false;
  if (PROBING.exchange(true)) {
    // One at a time: this one's answer is the one running.
    wait_probe_end();
    // The caller gets the outcome of the probe it waited for, without starting a second one.
    return library_listed();
  }
  LAST_RESCAN.store(mono_seconds());
  std::optional<Probe::Result> r;
  try {
    r = probe_and_store();
  } catch (...) {
    dbg("audio rescan");
  }
  FIRST_DONE.store(true);
  PROBING.store(false);
  return r && *r == Probe::Result::listed;
}

bool rescan_in_background() {
  available();
  MutexLock start(START_LOCK);
  // If available() has just started the first probe, PROBING is set and this returns false; that
  // probe already does the work.
  if (MISSING.load() || PROBING.load() || OPEN_STREAMS.load() > 0 || mono_seconds() - LAST_RESCAN.load() < RESCAN_MIN_S)
    return false;
  PROBING.store(true);
  return start_probe_thread(true);
}

bool rescanning() {
  return PROBING.load() || !FIRST_DONE.load();
}

bool wait_for_rescan(double max_s) {
  // Returns true at once when no probe runs. False means one was still running after max_s, and
  // the device numbers may yet change.
  const double until = mono_seconds() + max_s;
  while (PROBING.load()) {
    if (mono_seconds() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int open_streams() {
  return OPEN_STREAMS.load();
}

bool device_format(int device, int* rate, int* channels) {
  if (device < 0 || !library_listed()) return false;
  auto info = lib_call<std::optional<DeviceInfo>>(
      [device]() -> std::optional<DeviceInfo> {
        if (!ensure_library()) return std::nullopt;
        const auto all = LIB.lib->devices();
        // A number past the end means the device is gone. The cast is sound because negative
        // numbers were turned away above.
        if (static_cast<size_t>(device) >= all.size()) return std::nullopt;
        return all[static_cast<size_t>(device)];
      },
      CALL_LIMIT_S.load());
  // Empty outside means the deadline passed, empty inside means no library or no such device. In
  // both cases rate and channels are left untouched.
  if (!info || !*info) return false;
  const DeviceInfo& d = **info;
  *rate = d.default_rate >= 1 && d.default_rate < 1e7 ? static_cast<int>(d.default_rate) : DEFAULT_RATE;
  *channels = std::max(1, d.max_inputs);
  return true;
}

// ------------------------------------------------------------------ captures

// What the library's callback reaches: the block goes to fn only while live, so a stream
// whose close is still queued (or whose open came too late) never calls into a gone source.
struct OpenCapture::Held {
  BlockFn fn = nullptr;
  void* ctx = nullptr;
  std::atomic<bool> live{true};
  std::atomic<int> in_callback{0};
  std::unique_ptr<InputStream> stream;  // library thread only
  static void on_block(void* self, const int16_t* interleaved, unsigned long frames) {
    auto* h = static_cast<Held*>(self);
    // Counted before live is read, while cut() clears live before it reads the count. So either
    // this callback sees live as false, or cut() sees it counted and waits.
    h->in_callback.fetch_add(1);
    if (h->live.load()) h->fn(h->ctx, interleaved, frames);
    h->in_callback.fetch_sub(1);
  }
  // After this no block reaches fn (a callback under way is waited for; it never blocks).
  void cut() {
    live.store(false);
    while (in_callback.load() > 0) std::this_thread::yield();
  }
};

namespace {

void close_on_lib_thread(const std::shared_ptr<OpenCapture::Held>& h) {
  // Nothing to close when the open failed or the stream is already closed, so the count goes down
  // once per opened stream. It drops only after the close, so no restart gets in before.
  if (!h->stream) return;
  h->stream.reset();
  OPEN_STREAMS.fetch_sub(1);
}

}  // namespace

std::unique_ptr<OpenCapture> OpenCapture::open(int device, int channels, int rate, BlockFn fn, void* ctx) {
  // Only a sound system that answered the probe is opened in-process.
  if (!library_listed()) return nullptr;
  auto held = std::make_shared<Held>();
  held->fn = fn;
  held->ctx = ctx;
  auto ok = lib_call<bool>(
      [held, device, channels, rate] {
        if (!ensure_library()) return false;
        // One block is one frame of FRAME_MS; at 150 Hz that is 3 samples per channel. The library
        // gets a raw pointer to held, which must therefore outlive the stream.
        held->stream = LIB.lib->open_input(device, channels, rate, static_cast<unsigned long>(rate) * FRAME_MS / 1000,
                                           &Held::on_block, held.get());
        if (!held->stream) return false;
        OPEN_STREAMS.fetch_add(1);
        return true;
      },
      CALL_LIMIT_S.load());
  // No answer in time, yet the open may still succeed later. cut() keeps its blocks from ctx, and
  // the close is queued behind the open; its copy of held keeps the object alive until then.
  if (!ok) {
    // Too late: whatever the open brings is closed behind it.
    held->cut();
    lib_thread().post([held] { close_on_lib_thread(held); });
    return nullptr;
  }
  // The open ended without a stream, so there is nothing to close.
  if (!*ok) return nullptr;
  return std::unique_ptr<OpenCapture>(new OpenCapture(std::move(held)));
}

OpenCapture::~OpenCapture() {
  // Cut first: once this returns no block reaches ctx, even if the close takes longer than the
  // deadline. Do not destroy the capture from inside its own block callback, because cut() would
  // wait for that callback forever.
  held_->cut();
  auto h = held_;
  (void)lib_call<bool>(
      [h] {
        close_on_lib_thread(h);
        return true;
      },
      CALL_LIMIT_S.load());
}

bool OpenCapture::active() {
  auto h = held_;
  // A library that does not answer in time counts as a stream that has ended.
  auto a = lib_call<bool>([h] { return h->stream && h->stream->active(); }, CALL_LIMIT_S.load());
  return a && *a;
}

void set_capture_lib_for_tests(std::shared_ptr<CaptureLib> lib, bool probe_now) {
  // The order matters: a running probe must end first, then the old library is shut down on its
  // own thread, and only then is the new one put in place.
  wait_for_rescan(30);
  (void)lib_call<bool>(
      [] {
        if (LIB.ready && LIB.lib) LIB.lib->terminate();
        LIB = LibState{};
        return true;
      },
      30);
  {
    MutexLock hold(CACHE_MUTEX);
    TEST_LIB = lib;
    USE_TEST_LIB = true;
    CACHED.clear();
    LISTED = false;
    NOTE = "looking for audio inputs";
  }
  MISSING.store(false);
  RETRY_DUE.store(false);
  LAST_RESCAN.store(-1e9);
  FIRST_DONE.store(false);
  // With probe_now false, the first call of available() starts the probe in the background.
  LOAD_STARTED.store(probe_now);
  if (!lib) {
    // No capture library at all: nothing to ask.
    MutexLock hold(CACHE_MUTEX);
    NOTE = "no audio inputs: the capture library did not start (the test tone still plays)";
    MISSING.store(true);
    FIRST_DONE.store(true);
    LOAD_STARTED.store(true);
    return;
  }
  if (probe_now) {
    // Probed on the calling thread, so the list is filled when this returns.
    PROBING.store(true);
    probe_and_store();
    FIRST_DONE.store(true);
    PROBING.store(false);
  }
}

void set_deadlines_for_tests(double probe_s, double call_s) {
  PROBE_LIMIT_S.store(probe_s);
  CALL_LIMIT_S.store(call_s);
}

void set_probe_program_for_tests(std::vector<std::string> argv) {
  MutexLock hold(CACHE_MUTEX);
  // Leaves the fake library so that the probe program is asked again. LOAD_STARTED is set so that
  // available() does not start a first probe on its own, and the test decides when to ask.
  USE_TEST_LIB = false;
  TEST_LIB.reset();
  PROBE_ARGV = std::move(argv);
  MISSING.store(false);
  LOAD_STARTED.store(true);
}

}  // namespace tess::audio
