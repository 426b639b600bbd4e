/*
 * Runs sweeps on a Harogic analyser through a vendor library bound at run time. The library's
 * entry points are resolved into one process-wide table under VENDOR_MUTEX, and detect() opens a
 * device through that table or through one given to the constructor. sweep() needs a successful
 * detect() first; it configures the device only when the span changes, then fetches and decimates
 * a trace. Status codes go through one check that lets certain negative values pass.
 */
#include "spectrum/drivers/harogic.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "spectrum/drivers/vendor_state.h"

namespace tess::spectrum {
namespace {

// Bytes given to each opaque structure the library reads or fills. Only the first 40 bytes of a
// profile and the first 4 of the trace info are accessed here.
constexpr size_t BUF = 4096;
// These names must stay in step with the lookups in harogic_library() and the pointers in
// HarogicApi.
const std::vector<std::string> FUNCS = {"Device_Open", "Device_Close", "SWP_ProfileDeInit", "SWP_Configuration",
                                        "SWP_GetFullSweep"};
HarogicApi LOADED GUARDED_BY(VENDOR_MUTEX);

[[noreturn]] void fail(const std::string& call, int status) {
  throw std::runtime_error(call + " returned " + std::to_string(status));
}

}  // namespace

// Accepts zero, positive values and the listed negative codes. The list has a gap: -12 passes but
// -13 is an error.
bool _harogic_ok(int s) {
  if (s >= 0) return true;
  switch (s) {
    case -10:
    case -11:
    case -12:
    case -14:
    case -15:
    case -16:
    case -17:
    case -18:
    case -19:
      return true;
    default:
      return false;
  }
}

const HarogicApi* harogic_library() {
  MutexLock hold(VENDOR_MUTEX);
  if (!HAROGIC_LIB.searched) {
    auto c = _find_vendor_libs({"htra_api.dll", "htraapi.dll"}, {"*arogic*", "*AROGIC*", "*htra*", "*HTRA*"},
                               "TESSARINE_HAROGIC_DIR", "HTRA_API_LIB");
    _load_first(HAROGIC_LIB, c, FUNCS);
    if (HAROGIC_LIB.lib.handle) {
      auto& l = HAROGIC_LIB.lib;
      LOADED.Device_Open = reinterpret_cast<decltype(LOADED.Device_Open)>(l.fn("Device_Open"));
      LOADED.Device_Close = reinterpret_cast<decltype(LOADED.Device_Close)>(l.fn("Device_Close"));
      LOADED.SWP_ProfileDeInit = reinterpret_cast<decltype(LOADED.SWP_ProfileDeInit)>(l.fn("SWP_ProfileDeInit"));
      LOADED.SWP_Configuration = reinterpret_cast<decltype(LOADED.SWP_Configuration)>(l.fn("SWP_Configuration"));
      LOADED.SWP_GetFullSweep = reinterpret_cast<decltype(LOADED.SWP_GetFullSweep)>(l.fn("SWP_GetFullSweep"));
      LOADED.path = l.path;
    }
  }
  // LOADED has static storage, so drivers can keep this pointer after the lock is released.
  return HAROGIC_LIB.lib.handle ? &LOADED : nullptr;
}

std::optional<std::string> HarogicDriver::detect(Attempts*) {
  // Releases a device left open by an earlier detect(), whose handle would otherwise be
  // overwritten below.
  close();
  note_.clear();
  const HarogicApi* api = api_ ? api_ : harogic_library();
  if (!api) {
    MutexLock hold(VENDOR_MUTEX);
    if (!HAROGIC_LIB.error.empty()) note_ = "Harogic library failed to load: " + HAROGIC_LIB.error;
    return std::nullopt;
  }
  api_ = api;
  std::vector<unsigned char> boot_profile(BUF, 0), boot_info(BUF, 0);
  void* h = nullptr;
  int s = api->Device_Open(&h, 0, boot_profile.data(), boot_info.data());
  if (!_harogic_ok(s)) {
    note_ = "Harogic: library " + api->path + " loaded, Device_Open returned " + std::to_string(s) +
            " (plugged in? USB 3?)";
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> hold(close_mutex_);
    handle_ = h;
    open_ = true;
  }
  // Matches no real span, so the first sweep after opening configures the device.
  last_start_ = last_stop_ = -1;
  return "Harogic analyzer (HTRA API, Device_Open " + std::to_string(s) + ")";
}

Trace HarogicDriver::sweep(double start_hz, double stop_hz, int points) {
  {
    std::lock_guard<std::mutex> hold(close_mutex_);
    if (!open_) throw std::runtime_error("Harogic not open");
  }
  if (start_hz != last_start_ || stop_hz != last_stop_) {
    std::vector<unsigned char> profile(BUF, 0), profile_out(BUF, 0), info(BUF, 0);
    int s = api_->SWP_ProfileDeInit(&handle_, profile.data());
    if (!_harogic_ok(s)) fail("SWP_ProfileDeInit", s);
    // For 88 to 108 MHz this holds 88e6, 108e6, centre 98e6, span 20e6 and -20. It replaces the
    // front of the profile; the rest stays as SWP_ProfileDeInit left it.
    const double head[5] = {start_hz, stop_hz, (start_hz + stop_hz) / 2, stop_hz - start_hz, -20.0};
    std::memcpy(profile.data(), head, sizeof head);  // little-endian doubles on every host we build for
    s = api_->SWP_Configuration(&handle_, profile.data(), profile_out.data(), info.data());
    if (!_harogic_ok(s)) fail("SWP_Configuration", s);
    int32_t n = 0;
    std::memcpy(&n, info.data(), sizeof n);
    // Bounds the count before it sizes the sweep buffers.
    if (n < 1 || n > 2000000) throw std::runtime_error("SWP_Configuration gave " + std::to_string(n) + " trace points");
    trace_points_ = n;
    last_start_ = start_hz, last_stop_ = stop_hz;
  }
  const size_t n = static_cast<size_t>(trace_points_);
  std::vector<double> freqs(n + 1024, 0.0);
  std::vector<float> powers(n + 1024, 0.0f);
  std::vector<unsigned char> meas(BUF, 0);
  int s = api_->SWP_GetFullSweep(&handle_, freqs.data(), powers.data(), meas.data());
  if (!_harogic_ok(s)) fail("SWP_GetFullSweep", s);
  Trace t;
  t.reserve(n);
  for (size_t i = 0; i < n; ++i) t.push_back({freqs[i], static_cast<double>(powers[i])});
  return _peak_decimate(t, static_cast<size_t>(std::max(points, 0)));
}

void HarogicDriver::close() {
  std::lock_guard<std::mutex> hold(close_mutex_);
  if (!open_) return;
  // Cleared before the library call, so a second close(), such as the destructor's, does nothing
  // even if that call threw.
  open_ = false;
  try {
    api_->Device_Close(&handle_);
  } catch (...) {
  }
}

}  // namespace tess::spectrum
