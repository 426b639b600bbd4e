// RF Explorer over USB serial (CP210x bridge): binary-framed configuration and sweep packets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/thread_annotations.h"
#include "spectrum/drivers/driver.h"
#include "spectrum/drivers/serial_port.h"

namespace tess::spectrum {

struct RfeConfig {
  std::optional<double> start_khz;
  std::optional<double> step_hz;
  int steps = 112;
};

// "#", the body length + 2, the body "C2-F:sssssss,eeeeeee,-030,-118".
std::string _rfe_span_command(double start_hz, double stop_hz);
// The configuration after "#C2-F:" in received bytes; defaults when absent.
RfeConfig _rfe_parse_config(const std::string& received);
// The trace of one "$S" packet in received bytes; empty until the whole packet is there.
Trace _rfe_parse_sweep(const std::string& received, const RfeConfig& cfg, double start_hz, double stop_hz);

class RFExplorerDriver : public Driver {
 public:
  explicit RFExplorerDriver(std::shared_ptr<SerialHost> host = nullptr);
  ~RFExplorerDriver() override { close(); }
  std::string name() const override { return "RF Explorer"; }
  std::optional<std::string> detect(Attempts* attempts) override;
  Trace sweep(double start_hz, double stop_hz, int points) override;
  void close() override;

  static bool matches(const SerialPortInfo& p);

 private:
  std::shared_ptr<SerialLink> link();
  std::shared_ptr<SerialHost> host_;
  RfeConfig cfg_;
  Mutex link_mutex_;
  std::shared_ptr<SerialLink> link_ GUARDED_BY(link_mutex_);
};

}  // namespace tess::spectrum
