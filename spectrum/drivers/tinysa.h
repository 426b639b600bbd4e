// tinySA over USB serial: a text console with a "ch>" prompt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "spectrum/drivers/driver.h"
#include "spectrum/drivers/serial_port.h"

namespace tess::spectrum {

class TinySADriver : public Driver {
 public:
  explicit TinySADriver(std::shared_ptr<SerialHost> host = nullptr);
  ~TinySADriver() override { close(); }
  std::string name() const override { return "tinySA"; }
  std::optional<std::string> detect(Attempts* attempts) override;
  Trace sweep(double start_hz, double stop_hz, int points) override;
  void close() override;

  static bool matches(const SerialPortInfo& p);
  // Sends one command and returns its answer lines (echo and prompt removed).
  std::vector<std::string> _cmd(const std::string& command, double timeout_s = 3.0);

 private:
  std::shared_ptr<SerialLink> link();
  std::shared_ptr<SerialHost> host_;
  Mutex link_mutex_;
  std::shared_ptr<SerialLink> link_ GUARDED_BY(link_mutex_);
};

// The answer lines of one exchange's received bytes.
std::vector<std::string> _tinysa_answer_lines(const std::string& received, const std::string& command);
// One command exchange on an open port.
std::vector<std::string> _tinysa_cmd(SerialLink& link, const std::string& command, double timeout_s = 3.0);
// Points of a "scan ... 3" answer: lines of two numeric fields.
Trace _tinysa_scan_points(const std::vector<std::string>& lines);

}  // namespace tess::spectrum
