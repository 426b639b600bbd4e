// Any network analyser that speaks SCPI over TCP, at the address the operator saved.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/thread_annotations.h"
#include "spectrum/drivers/driver.h"
#include "spectrum/drivers/tcp_link.h"

namespace tess::spectrum {

// The network analyser address (`SCPI`.addr): empty when none.
std::string scpi_addr();
void set_scpi_addr(const std::string& addr);

// The trace query for an identity text.
std::string _scpi_trace_query(const std::string& identity);
// The numbers of a trace reply (definite-length block header dropped, ";" or "," separated).
// Throws std::runtime_error("empty trace") when it holds none.
std::vector<double> _scpi_trace_values(const std::string& reply);
// host and port of "host[:port]"; port 0 when none is given.
std::pair<std::string, int> _scpi_split_addr(const std::string& addr);

class NetworkAnalyzerDriver : public Driver {
 public:
  ~NetworkAnalyzerDriver() override { close(); }
  std::string name() const override { return "Network analyzer"; }
  std::optional<std::string> detect(Attempts* attempts) override;
  Trace sweep(double start_hz, double stop_hz, int points) override;
  void close() override;

 private:
  std::shared_ptr<TcpLink> link();
  std::string query(TcpLink& l, const std::string& line, double timeout_s);
  std::string identity_, trace_query_;
  double last_start_ = -1, last_stop_ = -1;
  Mutex link_mutex_;
  std::shared_ptr<TcpLink> link_ GUARDED_BY(link_mutex_);
};

}  // namespace tess::spectrum
