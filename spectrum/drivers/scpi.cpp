/*
 * Talks to a network analyser with text commands over a TcpLink. detect() tries the saved address
 * on one or more ports until one answers *IDN?, then picks the trace query and publishes the link,
 * so it has to succeed before sweep() can run. sweep() triggers one sweep, waits for it, and
 * spreads the returned values evenly over the requested span. The saved address and the link each
 * have a mutex, and network traffic runs outside both, on a shared_ptr copy of the link.
 */
#include "spectrum/drivers/scpi.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "spectrum/drivers/text_util.h"

namespace tess::spectrum {
namespace {

Mutex SCPI_MUTEX;
std::string SCPI_ADDR GUARDED_BY(SCPI_MUTEX);

}  // namespace

std::string scpi_addr() {
  MutexLock hold(SCPI_MUTEX);
  return SCPI_ADDR;
}

void set_scpi_addr(const std::string& addr) {
  MutexLock hold(SCPI_MUTEX);
  SCPI_ADDR = addr;
}

std::string _scpi_trace_query(const std::string& identity) {
  const std::string u = _upper(identity);
  if (u.find("SIGLENT") != std::string::npos || u.find("ANRITSU") != std::string::npos) return ":TRAC:DATA? 1";
  // Both the maker and a field starting with N99 are needed: "Keysight Technologies,N9918A" gets
  // this query, "Keysight Technologies,E5071C" the default below.
  if ((u.find("KEYSIGHT") != std::string::npos || u.find("AGILENT") != std::string::npos) &&
      u.find(",N99") != std::string::npos)
    return ":TRACE1:DATA?";
  return ":TRAC:DATA? TRACE1";
}

std::vector<double> _scpi_trace_values(const std::string& raw) {
  std::string reply = _trim(raw);
  // The digit after '#' counts the length digits that follow it: in "#212-10.5,-11.25" d is 2, so
  // four characters go and "-10.5,-11.25" stays.
  if (reply.size() >= 2 && reply[0] == '#' && std::isdigit(static_cast<unsigned char>(reply[1]))) {
    const size_t d = static_cast<size_t>(reply[1] - '0');
    reply = reply.size() > 2 + d ? reply.substr(2 + d) : std::string();
  }
  std::replace(reply.begin(), reply.end(), ';', ',');
  std::vector<double> out;
  for (const auto& field : _split(reply, ',')) {
    if (_trim(field).empty()) continue;
    auto v = _parse_number(field);
    if (!v) throw std::runtime_error("malformed number in trace");
    out.push_back(*v);
  }
  if (out.empty()) throw std::runtime_error("empty trace");
  return out;
}

std::pair<std::string, int> _scpi_split_addr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  auto port = _parse_number(addr.substr(colon + 1));
  // Port 0 makes detect() try its default ports, so "host:70000" and "host:x" behave like plain
  // "host".
  if (!port || *port < 1 || *port > 65535) return {addr.substr(0, colon), 0};
  return {addr.substr(0, colon), static_cast<int>(*port)};
}

std::shared_ptr<TcpLink> NetworkAnalyzerDriver::link() {
  MutexLock hold(link_mutex_);
  return link_;
}

std::string NetworkAnalyzerDriver::query(TcpLink& l, const std::string& line, double timeout_s) {
  l.send_all(line + "\n", timeout_s);
  return _trim(l.read_line(timeout_s));
}

std::optional<std::string> NetworkAnalyzerDriver::detect(Attempts*) {
  close();
  note_.clear();
  const std::string addr = _trim(scpi_addr());
  if (addr.empty()) return std::nullopt;
  auto [host, given] = _scpi_split_addr(addr);
  std::vector<int> ports = given ? std::vector<int>{given} : std::vector<int>{5025, 5555, 9001};
  for (int port : ports) {
    std::shared_ptr<TcpLink> l;
    try {
      l = std::make_shared<TcpLink>(host, port, 1.5);
      std::string idn = query(*l, "*IDN?", 3.0);
      if (idn.empty()) throw NetError("empty reply", "no identity");
      for (const char* c : {"*CLS", ":INIT:CONT OFF", ":FORM ASC", ":FORM:TRAC:DATA ASC"})
        l->send_all(std::string(c) + "\n", 3.0);
      auto f = _split(idn, ',');
      std::string desc = _trim(f[0]);
      if (f.size() > 1) desc += " " + _trim(f[1]);
      desc += " (SCPI " + host + ":" + std::to_string(port) + ")";
      identity_ = idn;
      trace_query_ = _scpi_trace_query(idn);
      // A new connection knows nothing of the earlier range, so the next sweep() must send it
      // again.
      last_start_ = last_stop_ = -1;
      MutexLock hold(link_mutex_);
      link_ = l;
      return desc;
    } catch (const NetError& e) {
      note_ = "Network analyzer " + host + ":" + std::to_string(port) + ": " + e.kind() + ": " + e.what();
    } catch (const std::exception& e) {
      note_ = "Network analyzer " + host + ":" + std::to_string(port) + ": error: " + e.what();
    }
    if (l) l->shut();
  }
  return std::nullopt;
}

Trace NetworkAnalyzerDriver::sweep(double start_hz, double stop_hz, int points) {
  auto l = link();
  if (!l) throw NetError("closed", "analyzer not open");
  if (start_hz != last_start_ || stop_hz != last_stop_) {
    l->send_all(":FREQ:STAR " + std::to_string(static_cast<long long>(start_hz)) + "\n", 3.0);
    l->send_all(":FREQ:STOP " + std::to_string(static_cast<long long>(stop_hz)) + "\n", 3.0);
    last_start_ = start_hz, last_stop_ = stop_hz;
  }
  // The reply to *OPC? arrives only when the sweep has finished, so the trace read next belongs to
  // this sweep.
  query(*l, ":INIT:IMM;*OPC?", 15.0);
  auto values = _scpi_trace_values(query(*l, trace_query_, 10.0));
  const size_t n = values.size();
  // The analyser decides how many values come back, not points: 101 values over 100 MHz lie 1 MHz
  // apart. The lower bound of 1 avoids dividing by zero for a single value.
  const double step = (stop_hz - start_hz) / std::max<double>(static_cast<double>(n) - 1, 1);
  Trace t;
  t.reserve(n);
  for (size_t i = 0; i < n; ++i) t.push_back({start_hz + i * step, values[i]});
  return _peak_decimate(t, static_cast<size_t>(std::max(points, 0)));
}

void NetworkAnalyzerDriver::close() {
  std::shared_ptr<TcpLink> l;
  {
    MutexLock hold(link_mutex_);
    // Swapping under the lock hands the link to one caller only; a second close() finds null and
    // returns.
    l.swap(link_);
  }
  if (!l) return;
  // Resuming continuous sweeps is a courtesy to the operator; a dead connection must not keep
  // shut() from running.
  try {
    l->send_all(":INIT:CONT ON\n", 1.0);
  } catch (...) {
  }
  l->shut();
}

}  // namespace tess::spectrum
