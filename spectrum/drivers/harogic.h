// Harogic analysers through the maker's htra_api library, loaded at run time.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "spectrum/drivers/driver.h"

namespace tess::spectrum {

// The calls we make, as we bind them (every one returns a status; below 0 is an error
// unless it is one of the warning codes).
struct HarogicApi {
  int (*Device_Open)(void** handle, int device_num, void* boot_profile, void* boot_info);
  int (*Device_Close)(void** handle);
  int (*SWP_ProfileDeInit)(void** handle, void* profile);
  int (*SWP_Configuration)(void** handle, void* profile_in, void* profile_out, void* trace_info);
  int (*SWP_GetFullSweep)(void** handle, double* freqs, float* powers, void* meas_info);
  std::string path;
};

bool _harogic_ok(int status);

// The process's library (searched once); nullptr when none loaded.
const HarogicApi* harogic_library();

class HarogicDriver : public Driver {
 public:
  // api: the library to use; nullptr means the process's library.
  explicit HarogicDriver(const HarogicApi* api = nullptr) : api_(api) {}
  ~HarogicDriver() override { close(); }
  std::string name() const override { return "Harogic"; }
  std::optional<std::string> detect(Attempts*) override;
  Trace sweep(double start_hz, double stop_hz, int points) override;
  void close() override;

 private:
  const HarogicApi* api_;
  void* handle_ = nullptr;
  bool open_ = false;
  double last_start_ = -1, last_stop_ = -1;
  int trace_points_ = 0;
  std::mutex close_mutex_;
};

}  // namespace tess::spectrum
