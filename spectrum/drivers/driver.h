// The one small interface every analyser kind implements.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "spectrum/sweep_analysis.h"

namespace tess::spectrum {

inline constexpr int MAX_PROBES = 6;

// Serial port name -> probes made so far; owned by the monitor.
using Attempts = std::map<std::string, int>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string name() const = 0;
  // Why detect found nothing; empty when there is nothing to say.
  const std::string& note() const { return note_; }
  // Opens the device; its description, or nullopt (the reason goes to note()).
  virtual std::optional<std::string> detect(Attempts* attempts) = 0;
  // Throws on failure; the monitor counts failures.
  virtual Trace sweep(double start_hz, double stop_hz, int points) = 0;
  // Safe to call twice, and from another thread than the one sweeping.
  virtual void close() = 0;

 protected:
  std::string note_;
};

}  // namespace tess::spectrum
