// Signal Hound BB and SM series through the maker's bb_api / sm_api libraries, loaded at run time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "spectrum/drivers/driver.h"

namespace tess::spectrum {

// Calls of the BB library, filled by search() or supplied through the driver's constructor.
// bbOpenDevice writes the handle that the other calls take first.
struct BbApi {
  int (*bbOpenDevice)(int* device);
  int (*bbCloseDevice)(int device);
  int (*bbAbort)(int device);
  int (*bbConfigureRefLevel)(int device, double ref);
  int (*bbConfigureGainAtten)(int device, int gain, int atten);
  int (*bbConfigureCenterSpan)(int device, double center, double span);
  int (*bbConfigureSweepCoupling)(int device, double rbw, double vbw, double sweep_time, unsigned rbw_shape,
                                  unsigned rejection);
  int (*bbConfigureAcquisition)(int device, unsigned detector, unsigned scale);
  int (*bbInitiate)(int device, unsigned mode, unsigned flag);
  int (*bbQueryTraceInfo)(int device, unsigned* count, double* bin_size, double* start);
  // Both arrays must hold at least count floats, the number bbQueryTraceInfo reported.
  int (*bbFetchTrace_32f)(int device, int count, float* minima, float* maxima);
};

// The SM counterpart of BbApi, with a handle of its own that must not be passed to BB calls.
struct SmApi {
  int (*smOpenDevice)(int* device);
  int (*smCloseDevice)(int device);
  int (*smAbort)(int device);
  int (*smSetRefLevel)(int device, double ref);
  int (*smSetSweepStartStop)(int device, double start, double stop);
  int (*smSetSweepCoupling)(int device, double rbw, double vbw, double sweep_time);
  int (*smSetSweepDetector)(int device, int detector, int video_units);
  int (*smSetSweepScale)(int device, int scale);
  int (*smConfigure)(int device, int mode);
  int (*smGetSweepParameters)(int device, double* rbw, double* vbw, double* start, double* bin_size, int* count);
  // Takes no length, so the caller must size both arrays from smGetSweepParameters beforehand.
  int (*smGetSweep)(int device, float* minima, float* maxima, int64_t* timestamp);
};

// The process's libraries (searched once, BB first); nullptr for one not loaded.
const BbApi* bb_library();
const SmApi* sm_library();

class SignalHoundDriver : public Driver {
 public:
  // bb, sm: the libraries to use; both null means the process's libraries.
  SignalHoundDriver(const BbApi* bb = nullptr, const SmApi* sm = nullptr) : bb_(bb), sm_(sm), injected_(bb || sm) {}
  ~SignalHoundDriver() override { close(); }
  std::string name() const override { return "Signal Hound"; }
  std::optional<std::string> detect(Attempts*) override;
  Trace sweep(double start_hz, double stop_hz, int points) override;
  void close() override;

 private:
  // Needs an open device; throws on the first call that reports a failure.
  void configure(double start_hz, double stop_hz, int points);
  const BbApi* bb_;
  const SmApi* sm_;
  // True when either pointer was given; the other may then stay null, and detect() skips that
  // family.
  bool injected_;
  // Tells which library device_ belongs to; with none, device_ is -1.
  enum class Family { none, bb, sm } family_ = Family::none;
  int device_ = -1;
  // The range last configured, compared exactly by sweep().
  double last_start_ = -1, last_stop_ = -1;
  int last_points_ = -1;
  // close() holds it through the whole shutdown, so two closers can't close the same handle twice.
  std::mutex close_mutex_;
};

}  // namespace tess::spectrum
