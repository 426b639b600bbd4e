/*
 * Runs sweeps on a Signal Hound analyser through function pointers looked up in the maker's BB and
 * SM libraries. The first request for either library searches for both under VENDOR_MUTEX and
 * fills the two static tables. detect() then opens a device and records its family, which decides
 * the calls that configure(), sweep() and close() make. sweep() reconfigures the device only when
 * the range or point count changes, then returns the maxima, reduced for the caller. A sweep needs
 * a successful detect() first.
 */
#include "spectrum/drivers/signal_hound.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "spectrum/drivers/vendor_state.h"

namespace tess::spectrum {
namespace {

const std::vector<std::string> PATTERNS = {"*ignal*ound*", "*IGNAL*OUND*", "*Spike*", "*spike*"};
// Each name here needs its field in BbApi and its bind() line in search(); change the three
// together. The same goes for SM_FUNCS and SmApi.
const std::vector<std::string> BB_FUNCS = {"bbOpenDevice",
                                           "bbCloseDevice",
                                           "bbAbort",
                                           "bbConfigureRefLevel",
                                           "bbConfigureGainAtten",
                                           "bbConfigureCenterSpan",
                                           "bbConfigureSweepCoupling",
                                           "bbConfigureAcquisition",
                                           "bbInitiate",
                                           "bbQueryTraceInfo",
                                           "bbFetchTrace_32f"};
const std::vector<std::string> SM_FUNCS = {"smOpenDevice",         "smCloseDevice",       "smAbort",
                                           "smSetRefLevel",        "smSetSweepStartStop", "smSetSweepCoupling",
                                           "smSetSweepDetector",   "smSetSweepScale",     "smConfigure",
                                           "smGetSweepParameters", "smGetSweep"};
BbApi BB GUARDED_BY(VENDOR_MUTEX);
SmApi SM GUARDED_BY(VENDOR_MUTEX);

// The cast takes the field's type on faith: the compiler can't compare it with the library, so a
// wrong signature in the table shows up only when the call is made.
template <class T>
void bind(T& slot, const VendorLib& lib, const char* name) {
  slot = reinterpret_cast<T>(lib.fn(name));
}

void search() REQUIRES(VENDOR_MUTEX) {
  // This one flag stands for both libraries, since both searches run in the same pass.
  if (BB_LIB.searched) return;
  _load_first(BB_LIB,
              _find_vendor_libs({"bb_api.dll", "libbb_api.dylib", "libbb_api.so*"}, PATTERNS,
                                "TESSARINE_SIGNALHOUND_DIR", nullptr),
              BB_FUNCS);
  _load_first(SM_LIB,
              _find_vendor_libs({"sm_api.dll", "libsm_api.dylib", "libsm_api.so*"}, PATTERNS,
                                "TESSARINE_SIGNALHOUND_DIR", nullptr),
              SM_FUNCS);
  // Without a loaded library the table stays all null, and bb_library() returns nullptr instead of
  // handing it out.
  if (const auto& l = BB_LIB.lib; l.handle) {
    bind(BB.bbOpenDevice, l, "bbOpenDevice");
    bind(BB.bbCloseDevice, l, "bbCloseDevice");
    bind(BB.bbAbort, l, "bbAbort");
    bind(BB.bbConfigureRefLevel, l, "bbConfigureRefLevel");
    bind(BB.bbConfigureGainAtten, l, "bbConfigureGainAtten");
    bind(BB.bbConfigureCenterSpan, l, "bbConfigureCenterSpan");
    bind(BB.bbConfigureSweepCoupling, l, "bbConfigureSweepCoupling");
    bind(BB.bbConfigureAcquisition, l, "bbConfigureAcquisition");
    bind(BB.bbInitiate, l, "bbInitiate");
    bind(BB.bbQueryTraceInfo, l, "bbQueryTraceInfo");
    bind(BB.bbFetchTrace_32f, l, "bbFetchTrace_32f");
  }
  if (const auto& l = SM_LIB.lib; l.handle) {
    bind(SM.smOpenDevice, l, "smOpenDevice");
    bind(SM.smCloseDevice, l, "smCloseDevice");
    bind(SM.smAbort, l, "smAbort");
    bind(SM.smSetRefLevel, l, "smSetRefLevel");
    bind(SM.smSetSweepStartStop, l, "smSetSweepStartStop");
    bind(SM.smSetSweepCoupling, l, "smSetSweepCoupling");
    bind(SM.smSetSweepDetector, l, "smSetSweepDetector");
    bind(SM.smSetSweepScale, l, "smSetSweepScale");
    bind(SM.smConfigure, l, "smConfigure");
    bind(SM.smGetSweepParameters, l, "smGetSweepParameters");
    bind(SM.smGetSweep, l, "smGetSweep");
  }
}

void check(const char* call, int status) {
  // Only negative statuses count as failures: 2 passes, while -8 from bbInitiate throws
  // "bbInitiate returned -8".
  if (status < 0) throw std::runtime_error(std::string(call) + " returned " + std::to_string(status));
}

}  // namespace

const BbApi* bb_library() {
  MutexLock hold(VENDOR_MUTEX);
  search();
  // The table is static, so the pointer stays valid after the lock is released.
  return BB_LIB.lib.handle ? &BB : nullptr;
}

const SmApi* sm_library() {
  MutexLock hold(VENDOR_MUTEX);
  search();
  return SM_LIB.lib.handle ? &SM : nullptr;
}

std::optional<std::string> SignalHoundDriver::detect(Attempts*) {
  close();
  note_.clear();
  // Libraries given to the constructor are used as they are, and the process's libraries are then
  // not searched.
  if (!injected_) {
    bb_ = bb_library();
    sm_ = sm_library();
  }
  // SM is tried before BB. A failed SM open leaves its note, which a BB failure overwrites and a
  // BB success clears.
  if (sm_) {
    int dev = -1;
    int s = sm_->smOpenDevice(&dev);
    if (s >= 0) {
      std::lock_guard<std::mutex> hold(close_mutex_);
      // Resetting last_points_ is enough to make the next sweep() configure the newly opened
      // device, even for an unchanged range.
      family_ = Family::sm, device_ = dev, last_points_ = -1;
      return "Signal Hound SM-series (API open " + std::to_string(s) + ")";
    }
    note_ = "Signal Hound: sm_api loaded, open returned " + std::to_string(s) + " (plugged in? Spike closed?)";
  }
  if (bb_) {
    int dev = -1;
    int s = bb_->bbOpenDevice(&dev);
    if (s >= 0) {
      std::lock_guard<std::mutex> hold(close_mutex_);
      family_ = Family::bb, device_ = dev, last_points_ = -1;
      note_.clear();
      return "Signal Hound BB-series (API open " + std::to_string(s) + ")";
    }
    note_ = "Signal Hound: bb_api loaded, open returned " + std::to_string(s) + " (plugged in? Spike closed?)";
  }
  if (!sm_ && !bb_) {
    MutexLock hold(VENDOR_MUTEX);
    // The SM error takes precedence; the BB error is shown only when SM has none.
    std::string err = !SM_LIB.error.empty() ? SM_LIB.error : BB_LIB.error;
    if (!err.empty()) note_ = "Signal Hound library failed to load: " + err;
  }
  return std::nullopt;
}

void SignalHoundDriver::configure(double start, double stop, int points) {
  const double span = stop - start;
  // One resolution bandwidth per requested point, held between 1 kHz and 100 kHz: 20 MHz over 1000
  // points gives 20 kHz, while 100 MHz over 500 points gives 200 kHz and is cut to 100 kHz. Zero
  // or negative points count as one.
  const double rbw = std::clamp(span / std::max(points, 1), 1000.0, 100000.0);
  if (family_ == Family::bb) {
    // Order matters: the running sweep is aborted before any setting changes, and bbInitiate comes
    // last to start the device with all of them. The first failing call throws and skips the rest.
    check("bbAbort", bb_->bbAbort(device_));
    check("bbConfigureRefLevel", bb_->bbConfigureRefLevel(device_, -20.0));
    check("bbConfigureGainAtten", bb_->bbConfigureGainAtten(device_, -1, -1));
    // BB wants centre and span where SM takes the two ends: 500 to 600 MHz becomes 550 MHz and 100
    // MHz.
    check("bbConfigureCenterSpan", bb_->bbConfigureCenterSpan(device_, (start + stop) / 2, span));
    check("bbConfigureSweepCoupling", bb_->bbConfigureSweepCoupling(device_, rbw, rbw, 0.001, 0, 0));
    check("bbConfigureAcquisition", bb_->bbConfigureAcquisition(device_, 0, 0));
    check("bbInitiate", bb_->bbInitiate(device_, 0, 0));
  } else {
    check("smAbort", sm_->smAbort(device_));
    check("smSetRefLevel", sm_->smSetRefLevel(device_, -20.0));
    check("smSetSweepStartStop", sm_->smSetSweepStartStop(device_, start, stop));
    check("smSetSweepCoupling", sm_->smSetSweepCoupling(device_, rbw, rbw, 0.001));
    check("smSetSweepDetector", sm_->smSetSweepDetector(device_, 1, 0));
    check("smSetSweepScale", sm_->smSetSweepScale(device_, 0));
    check("smConfigure", sm_->smConfigure(device_, 1));
  }
}

Trace SignalHoundDriver::sweep(double start_hz, double stop_hz, int points) {
  {
    std::lock_guard<std::mutex> hold(close_mutex_);
    // Without this test, Family::none would fall into the SM branches below, which take every
    // family other than bb.
    if (family_ == Family::none) throw std::runtime_error("Signal Hound not open");
  }
  if (start_hz != last_start_ || stop_hz != last_stop_ || points != last_points_) {
    configure(start_hz, stop_hz, points);
    // Remembered only after configure() succeeds, so repeating a call that failed configures
    // again.
    last_start_ = start_hz, last_stop_ = stop_hz, last_points_ = points;
  }
  double start = 0, bin = 0;
  long long count = 0;
  std::vector<float> mins, maxs;
  if (family_ == Family::bb) {
    unsigned c = 0;
    check("bbQueryTraceInfo", bb_->bbQueryTraceInfo(device_, &c, &bin, &start));
    count = c;
    // The length comes from the library, so it is bounded before it sizes any buffer.
    if (count < 1 || count > 4000000) throw std::runtime_error("sweep length " + std::to_string(count));
    // The buffers get 64 floats more than the reported length; the loop below reads only the first
    // count.
    mins.assign(count + 64, 0.f), maxs.assign(count + 64, 0.f);
    check("bbFetchTrace_32f", bb_->bbFetchTrace_32f(device_, static_cast<int>(count), mins.data(), maxs.data()));
  } else {
    double rbw = 0, vbw = 0;
    int c = 0;
    // rbw and vbw only receive values the call insists on returning; start, bin and the count are
    // what the trace needs.
    check("smGetSweepParameters", sm_->smGetSweepParameters(device_, &rbw, &vbw, &start, &bin, &c));
    count = c;
    if (count < 1 || count > 4000000) throw std::runtime_error("sweep length " + std::to_string(count));
    mins.assign(count + 64, 0.f), maxs.assign(count + 64, 0.f);
    int64_t ts = 0;
    check("smGetSweep", sm_->smGetSweep(device_, mins.data(), maxs.data(), &ts));
  }
  Trace t;
  t.reserve(count);
  // Frequencies follow the start and bin size the device reports, not the requested range: from
  // 500 MHz with 25 kHz bins, i = 4 lies at 500.1 MHz.
  for (long long i = 0; i < count; ++i) t.push_back({start + i * bin, static_cast<double>(maxs[i])});
  return _peak_decimate(t, static_cast<size_t>(std::max(points, 0)));
}

void SignalHoundDriver::close() {
  std::lock_guard<std::mutex> hold(close_mutex_);
  if (family_ == Family::bb) {
    // Statuses are ignored here so that a failed abort still leads to closing the device.
    bb_->bbAbort(device_);
    bb_->bbCloseDevice(device_);
  } else if (family_ == Family::sm) {
    sm_->smAbort(device_);
    sm_->smCloseDevice(device_);
  }
  // Marks the device as gone, so another close() makes no library call.
  family_ = Family::none;
  device_ = -1;
}

}  // namespace tess::spectrum
