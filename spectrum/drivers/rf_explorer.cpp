/*
 * Sweeps an RF Explorer over a serial link by sending short framed commands and picking the
 * replies out of the raw byte stream. detect() probes ports with a configuration request and keeps
 * the link that answers recognisably. sweep() sends the span, reads the configuration back and
 * then reads until one whole sample packet parses. The parsers work on the bytes gathered so far
 * and keep no state, so they can be rerun as more arrive.
 */
#include "spectrum/drivers/rf_explorer.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "spectrum/drivers/text_util.h"

namespace tess::spectrum {
namespace {

// The second byte is the whole command's length, 4. The literal is split because "\x04C0" would be
// read as one long hex escape.
const std::string CONFIG_REQUEST = std::string(
    "#\x04"
    "C0",
    4);

// Reads chunks until done(buffer) or the time runs out; what arrived either way.
template <class Done>
std::string read_until(SerialLink& link, size_t chunk, double seconds, Done done, std::string got = {}) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
  std::string buf(chunk, '\0');
  // Tested before the first read, so bytes passed in through got can finish the job without
  // touching the port. On timeout the caller gets a partial buffer and must check it again.
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    size_t n = link.read_some(buf.data(), chunk, static_cast<int>(std::min<long long>(left, 1000)));
    got.append(buf.data(), n);
    if (got.size() > (1u << 20)) break;  // a babbling port
  }
  return got;
}

std::optional<double> whole_number(const std::string& s) {
  auto v = _parse_number(s);
  if (!v) return std::nullopt;
  return v;
}

}  // namespace

// Frequencies are cut to whole kHz. For 88 to 108 MHz the body is
// "C2-F:0088000,0108000,-030,-118", 30 characters, so the length byte is 32: it also counts itself
// and the "#".
std::string _rfe_span_command(double start_hz, double stop_hz) {
  char body[64];
  std::snprintf(body, sizeof body, "C2-F:%07lld,%07lld,-030,-118", static_cast<long long>(start_hz / 1000),
                static_cast<long long>(stop_hz / 1000));
  std::string b = body;
  return std::string("#") + static_cast<char>(b.size() + 2) + b;
}

// Stops at the first missing or unreadable field and returns what was parsed before it; later
// fields keep their defaults, such as 112 steps.
RfeConfig _rfe_parse_config(const std::string& received) {
  RfeConfig cfg;
  auto at = received.find("#C2-F:");
  if (at == std::string::npos) return cfg;
  std::string rest = received.substr(at + 6);
  auto end = rest.find("\r\n");
  if (end != std::string::npos) rest.resize(end);
  auto fields = _split(rest, ',');
  auto f0 = fields.size() > 0 ? whole_number(fields[0]) : std::nullopt;
  if (!f0) return cfg;
  cfg.start_khz = *f0;
  auto f1 = fields.size() > 1 ? whole_number(fields[1]) : std::nullopt;
  if (!f1) return cfg;
  cfg.step_hz = *f1;
  // Fields 2 and 3 (amplitude scale) are not used but must parse for field 4 to count.
  for (size_t k = 2; k < 4; ++k)
    if (fields.size() <= k || !whole_number(fields[k])) return cfg;
  auto f4 = fields.size() > 4 ? whole_number(fields[4]) : std::nullopt;
  if (!f4 || *f4 < 1 || *f4 > 65535) return cfg;
  cfg.steps = static_cast<int>(*f4);
  return cfg;
}

Trace _rfe_parse_sweep(const std::string& received, const RfeConfig& cfg, double start_hz, double stop_hz) {
  Trace out;
  auto at = received.find("$S");
  if (at == std::string::npos) return out;
  // The device sends a sample-count byte after "$S", then the samples.
  const size_t n = static_cast<size_t>(cfg.steps);
  const size_t first = at + 3;
  // An empty trace means "not complete yet", which is what the read loop in sweep() waits on.
  if (received.size() < first + n) return out;
  const double start = cfg.start_khz ? *cfg.start_khz * 1000 : std::trunc(start_hz / 1000) * 1000;
  // Without a reported step, 88 to 108 MHz over 112 points gives 20000000 / 111, cut to 180180 Hz.
  // The max avoids dividing by zero for a single point.
  const double step = cfg.step_hz ? *cfg.step_hz : std::trunc((stop_hz - start) / std::max<double>(1, n - 1));
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(received[first + k]);
    // Samples are unsigned half-unit steps below zero: byte 181 becomes -90.5.
    out.push_back({start + k * step, -static_cast<double>(b) / 2});
  }
  return out;
}

RFExplorerDriver::RFExplorerDriver(std::shared_ptr<SerialHost> host)
    : host_(host ? std::move(host) : system_serial_host()) {}

bool RFExplorerDriver::matches(const SerialPortInfo& p) {
  return p.vid == 0x10C4 || _lower(p.description).find("cp210") != std::string::npos;
}

std::shared_ptr<SerialLink> RFExplorerDriver::link() {
  MutexLock hold(link_mutex_);
  return link_;
}

std::optional<std::string> RFExplorerDriver::detect(Attempts* attempts) {
  close();
  if (!host_->supported()) {
    note_ = "no serial-port support on this host";
    return std::nullopt;
  }
  SerialOptions opts;
  opts.baud = 500000;
  RfeConfig cfg;
  auto probe = [&cfg](SerialLink& link, const SerialPortInfo&, std::string& d) {
    _serial_pause(0.4);
    link.discard_input();
    link.write(CONFIG_REQUEST, 2000);
    auto got = read_until(link, 256, 2.0, [](const std::string& g) {
      return g.find("#C2-F:") != std::string::npos || g.find("$S") != std::string::npos ||
             g.find("RF Explorer") != std::string::npos;
    });
    // The read may have ended on timeout, so the markers are checked again before the port is
    // accepted.
    if (got.find("#C2-F:") == std::string::npos && got.find("$S") == std::string::npos &&
        got.find("RF Explorer") == std::string::npos)
      return ProbeResult::wrong_device;
    cfg = _rfe_parse_config(got);
    d = "RF Explorer";
    return ProbeResult::confirmed;
  };
  std::string desc;
  auto l = _select_serial_port(*host_, attempts, matches, opts, probe, " (CP210x) didn't answer like an RF Explorer",
                               "no RF Explorer seen on USB", note_, &desc);
  if (!l) return std::nullopt;
  cfg_ = cfg;
  MutexLock hold(link_mutex_);
  link_ = std::shared_ptr<SerialLink>(std::move(l));
  return desc;
}

// The points argument is ignored; the trace has as many points as the configuration gives steps.
Trace RFExplorerDriver::sweep(double start_hz, double stop_hz, int) {
  // This copy keeps the link object alive if close() runs on another thread during the sweep.
  auto l = link();
  if (!l) throw SerialError("closed", "RF Explorer not open");
  // Drops bytes still queued from before, which could otherwise be parsed as the reply for the new
  // span.
  l->discard_input();
  l->write(_rfe_span_command(start_hz, stop_hz), 2000);
  _serial_pause(0.25);
  l->write(CONFIG_REQUEST, 2000);
  auto has_config = [](const std::string& g) {
    auto at = g.find("#C2-F:");
    // Waits for the line end too, since a last field cut short, "01" of "0112", would parse as a
    // wrong step count.
    return at != std::string::npos && g.find("\r\n", at) != std::string::npos;
  };
  auto got = read_until(*l, 256, 1.0, has_config);
  // If no full configuration came in time, the defaults apply: 112 steps, with the frequency axis
  // worked out from the requested span.
  RfeConfig cfg = has_config(got) ? _rfe_parse_config(got) : RfeConfig{};
  cfg_ = cfg;
  // A packet may already have started in the configuration read.
  auto from = got.find("$S");
  std::string pending = from == std::string::npos ? std::string() : got.substr(from);
  auto packet = read_until(
      *l, 512, 2.0, [&](const std::string& g) { return !_rfe_parse_sweep(g, cfg, start_hz, stop_hz).empty(); },
      pending);
  // Gives an empty trace, not an exception, when no whole packet arrived in time.
  return _rfe_parse_sweep(packet, cfg, start_hz, stop_hz);
}

void RFExplorerDriver::close() {
  std::shared_ptr<SerialLink> l;
  {
    MutexLock hold(link_mutex_);
    // Taken out under the lock but closed after it, so a slow close does not hold up link(). A
    // repeated call finds null and does nothing.
    l.swap(link_);
  }
  if (l) l->close();
}

}  // namespace tess::spectrum
