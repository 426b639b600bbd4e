// Serial ports as the analyser drivers need them: enumeration with USB ids and texts, and
// an open port with time-outs. The host's ports come from libserialport; tests put their own host in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tess::spectrum {

struct SerialPortInfo {
  std::string name;
  int vid = -1, pid = -1;
  std::string description, manufacturer;
};

struct SerialOptions {
  int baud = 115200;
  int write_timeout_ms = 2000;
  bool dtr_rts = false;
};

class SerialLink {
 public:
  virtual ~SerialLink() = default;
  // Writes everything or throws.
  virtual void write(std::string_view bytes, int timeout_ms) = 0;
  // Up to n bytes as soon as any arrive; 0 after timeout_ms with nothing; throws when the port is gone.
  virtual size_t read_some(char* out, size_t n, int timeout_ms) = 0;
  virtual void discard_input() = 0;
  virtual void close() = 0;
};

// Thrown for a port failure; kind() is the short name the note shows ("timeout", "permission denied", ...).
class SerialError : public std::runtime_error {
 public:
  SerialError(std::string kind, const std::string& what) : std::runtime_error(what), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

class SerialHost {
 public:
  virtual ~SerialHost() = default;
  virtual bool supported() const = 0;
  virtual std::vector<SerialPortInfo> ports() = 0;
  virtual std::unique_ptr<SerialLink> open(const std::string& name, const SerialOptions& opts) = 0;
};

// The process's serial host (libserialport).
std::shared_ptr<SerialHost> system_serial_host();

}  // namespace tess::spectrum

namespace tess::spectrum {

class Driver;

// What a probe of one open port found.
enum class ProbeResult { confirmed, wrong_device };

// The port choice both serial drivers share: each matching port in the host's order, at
// most MAX_PROBES probes per port, notes for the monitor's status. Returns the open link
// of the first port whose probe confirms the device (its description in *description).
std::unique_ptr<SerialLink> _select_serial_port(
    SerialHost& host, std::map<std::string, int>* attempts, const std::function<bool(const SerialPortInfo&)>& match,
    const SerialOptions& opts,
    const std::function<ProbeResult(SerialLink&, const SerialPortInfo&, std::string&)>& probe,
    const std::string& wrong_answer_suffix, const std::string& nothing_seen_note, std::string& note,
    std::string* description);

// Sleeps in small steps; the drivers' fixed settle waits.
void _serial_pause(double seconds);

}  // namespace tess::spectrum
