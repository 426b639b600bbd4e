// A synthetic rig for benchmarks: devices x channels of mic receivers animated from the
// wall clock, with no network behind them.
#pragma once

#include <memory>

#include "backends/multi_client.h"
#include "core/thread_annotations.h"

namespace tess::bench {

class SyntheticRig : public backends::Backend {
 public:
  SyntheticRig(int devices, int channels) : devices_(devices), channels_(channels) {}
  // Like a real backend: a copy of what the "poller" last produced (refreshed once a second).
  backends::StatusMap get_status() override;
  std::optional<Json> status() override;
  bool identify(const std::string&, std::optional<int>) override { return true; }
  std::string fixed_name() const override { return "Synthetic"; }

  int devices() const { return devices_; }
  int channels() const { return channels_; }
  // "10.20.<d / 200>.<d % 200 + 10>"
  static std::string address(int d);

 private:
  backends::StatusMap generate(double t) const;
  int devices_, channels_;
  Mutex lock_;
  double made_at_ GUARDED_BY(lock_) = -1;
  backends::StatusMap last_ GUARDED_BY(lock_);
};

// A fresh temporary data folder for one benchmark program; gives a demo face photo's bytes.
std::string bench_data_dir(const std::string& tag);

// Puts a rig behind current_client() (live mode, built on first use).
void install_rig(int devices, int channels);

// Fills the data folder with every annotation for every channel of the rig, in-ear links
// between neighbouring devices, and one photo per channel (copies of `jpeg`).
void annotate_rig(int devices, int channels, const std::string& jpeg);

}  // namespace tess::bench
