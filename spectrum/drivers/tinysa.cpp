/*
 * Finds a tinySA among the serial ports and runs sweeps on it by typing console commands. A sweep
 * becomes a "scan" command; the bytes that come back are gathered until the prompt, split into
 * lines, then parsed into frequency and level pairs. detect() must have stored a link before
 * sweep() can work, otherwise _cmd throws SerialError. The link pointer is shared under
 * link_mutex_, so another thread can close the port while an exchange is running.
 */
#include "spectrum/drivers/tinysa.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "spectrum/drivers/text_util.h"

namespace tess::spectrum {

TinySADriver::TinySADriver(std::shared_ptr<SerialHost> host) : host_(host ? std::move(host) : system_serial_host()) {}

bool TinySADriver::matches(const SerialPortInfo& p) {
  if (p.vid == 0x0483 && p.pid == 0x5740) return true;
  return _lower(p.description + " " + p.manufacturer).find("tinysa") != std::string::npos;
}

std::vector<std::string> _tinysa_answer_lines(const std::string& received, const std::string& command) {
  std::string text;
  for (unsigned char c : received)
    if (c < 128) text.push_back(static_cast<char>(c));
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    line = _trim(line);
    if (line.empty()) continue;
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, "ch>") == 0) continue;
    lines.push_back(line);
  }
  // The echo can only be the first line left after blanks and prompts are gone, so a later answer
  // line that equals the command is kept.
  if (!lines.empty() && lines.front() == _trim(command)) lines.erase(lines.begin());
  return lines;
}

Trace _tinysa_scan_points(const std::vector<std::string>& lines) {
  Trace out;
  for (const auto& line : lines) {
    auto fields = _split_blank(line);
    if (fields.size() < 2) continue;
    // Lines whose first two fields aren't both numbers are skipped rather than failing the sweep,
    // so garbled text costs points only.
    auto f = _parse_number(fields[0]), l = _parse_number(fields[1]);
    if (f && l) out.push_back({*f, *l});
  }
  return out;
}

std::shared_ptr<SerialLink> TinySADriver::link() {
  // The caller gets its own reference, so the link object outlives a close() made during an
  // exchange, and the mutex isn't held while the port is busy.
  MutexLock hold(link_mutex_);
  return link_;
}

std::vector<std::string> TinySADriver::_cmd(const std::string& command, double timeout_s) {
  auto l = link();
  if (!l) throw SerialError("closed", "tinySA not open");
  return _tinysa_cmd(*l, command, timeout_s);
}

std::vector<std::string> _tinysa_cmd(SerialLink& link, const std::string& command, double timeout_s) {
  // Leftover bytes of an earlier exchange could contain a prompt and end this one too early.
  link.discard_input();
  link.write(command + "\r\n", 2000);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  std::string got;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    size_t n = link.read_some(buf, sizeof buf, static_cast<int>(std::min<long long>(left, 1000)));
    // Silence ends the exchange only once something has arrived; before that the wait goes on to
    // the deadline. A time-out doesn't throw here: the lines received so far are returned.
    if (n == 0) {
      if (!got.empty()) break;
      continue;
    }
    got.append(buf, n);
    std::string t = _rtrim(got);
    if (t.size() >= 3 && t.compare(t.size() - 3, 3, "ch>") == 0) break;
  }
  return _tinysa_answer_lines(got, command);
}

std::optional<std::string> TinySADriver::detect(Attempts* attempts) {
  // Lets go of the link this driver may still hold before the ports are probed.
  close();
  if (!host_->supported()) {
    note_ = "no serial-port support on this host";
    return std::nullopt;
  }
  SerialOptions opts;
  opts.baud = 115200;
  opts.write_timeout_ms = 2000;
  opts.dtr_rts = true;
  std::string desc;
  auto probe = [](SerialLink& link, const SerialPortInfo&, std::string& d) {
    _serial_pause(0.5);
    link.discard_input();
    auto answer = _tinysa_cmd(link, "version");
    std::string all;
    for (const auto& a : answer) all += a + "\n";
    if (_lower(all).find("tinysa") == std::string::npos) return ProbeResult::wrong_device;
    // The device is already identified, so a failure of this setting doesn't reject it.
    try {
      _tinysa_cmd(link, "rbw auto");
    } catch (...) {
    }
    d = "tinySA";
    for (const auto& a : answer)
      if (_lower(a).find("tinysa") != std::string::npos) {
        d = _trim(a);
        break;
      }
    return ProbeResult::confirmed;
  };
  auto link = _select_serial_port(*host_, attempts, matches, opts, probe, " answered but isn't a tinySA",
                                  "no tinySA seen on USB", note_, &desc);
  if (!link) return std::nullopt;
  MutexLock hold(link_mutex_);
  link_ = std::shared_ptr<SerialLink>(std::move(link));
  return desc;
}

Trace TinySADriver::sweep(double start_hz, double stop_hz, int points) {
  std::ostringstream cmd;
  cmd << "scan " << static_cast<long long>(start_hz) << " " << static_cast<long long>(stop_hz) << " " << points << " 3";
  // The time allowed grows with the span: 20 MHz gets 3 + 7 = 10 s, and from about 63 MHz up the
  // 25 s cap applies.
  const double span_mhz = (stop_hz - start_hz) / 1e6;
  return _tinysa_scan_points(_cmd(cmd.str(), std::min(25.0, 3.0 + span_mhz * 0.35)));
}

void TinySADriver::close() {
  std::shared_ptr<SerialLink> l;
  {
    MutexLock hold(link_mutex_);
    l.swap(link_);
  }
  if (l) l->close();
}

}  // namespace tess::spectrum
