// The built-in analyser of the demo: a noise floor, the carriers, a few ambient signals
// and one planted interferer beside the lowest carrier.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "spectrum/drivers/driver.h"

namespace tess::spectrum {

class SimulatedDriver : public Driver {
 public:
  // now: seconds; the wall clock unless a test fixes it.
  explicit SimulatedDriver(std::function<double()> now = nullptr);
  std::string name() const override { return "simulated"; }
  std::optional<std::string> detect(Attempts*) override { return "RF analyzer (simulated)"; }
  Trace sweep(double start_hz, double stop_hz, int points) override;
  void close() override {}

  // Set by the monitor before each sweep.
  std::optional<double> victim;
  std::vector<double> window_targets;

  static double level(double f, int i, double t, const std::vector<double>& targets, std::optional<double> victim,
                      double start_hz, double stop_hz);

 private:
  std::function<double()> now_;
};

}  // namespace tess::spectrum
