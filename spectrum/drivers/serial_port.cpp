/*
 * Wraps libserialport behind SerialHost and SerialLink, and chooses a port for the serial drivers.
 * _select_serial_port() walks the host's ports, opens each match, lets the caller's probe question
 * it, and returns the first confirmed link, which the caller then owns. Library failures in
 * opening, reading and writing become SerialError, whose kind ends up in the caller's note. Each
 * link serialises its calls with its own mutex, and the process shares one host.
 */
#include "spectrum/drivers/serial_port.h"

#include <libserialport.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/thread_annotations.h"
#include "spectrum/drivers/driver.h"

namespace tess::spectrum {
namespace {

std::string kind_of(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case EBUSY:
      return "port busy";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "device gone";
    case ETIMEDOUT:
      return "timeout";
    default:
      return "I/O error";
  }
}

[[noreturn]] void fail(const std::string& what, sp_return r) {
  // Saved first, because the library calls below may change errno.
  const int err = errno;
  std::string msg = what;
  if (r == SP_ERR_FAIL) {
    char* m = sp_last_error_message();
    if (m) {
      msg += ": ";
      msg += m;
      sp_free_error_message(m);
    }
  }
  // errno describes the failure only for SP_ERR_FAIL, the library's code for an operating system
  // error; other codes get a general kind.
  throw SerialError(r == SP_ERR_FAIL ? kind_of(err) : "serial error", msg);
}

class LibSerialLink : public SerialLink {
 public:
  explicit LibSerialLink(sp_port* p) : port_(p) {}
  ~LibSerialLink() override { close(); }
  // The lock is held for the whole blocking call, so a close() from another thread waits until the
  // write ends or times out.
  void write(std::string_view bytes, int timeout_ms) override {
    MutexLock hold(m_);
    if (!port_) throw SerialError("closed", "port closed");
    sp_return r = sp_blocking_write(port_, bytes.data(), bytes.size(), timeout_ms);
    if (r < 0) fail("write", r);
    // On a timeout the library returns the count written so far, not an error, so a short count is
    // the only sign.
    if (static_cast<size_t>(r) != bytes.size()) throw SerialError("timeout", "write timed out");
  }
  size_t read_some(char* out, size_t n, int timeout_ms) override {
    MutexLock hold(m_);
    if (!port_) throw SerialError("closed", "port closed");
    sp_return r = sp_blocking_read_next(port_, out, n, timeout_ms);
    if (r < 0) fail("read", r);
    return static_cast<size_t>(r);
  }
  void discard_input() override {
    MutexLock hold(m_);
    if (port_) sp_flush(port_, SP_BUF_INPUT);
  }
  void close() override {
    MutexLock hold(m_);
    // Makes a repeated close harmless; the destructor calls close() again after an explicit one.
    if (!port_) return;
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  }

 private:
  Mutex m_;
  sp_port* port_ GUARDED_BY(m_);
};

class LibSerialHost : public SerialHost {
 public:
  bool supported() const override { return true; }
  std::vector<SerialPortInfo> ports() override {
    std::vector<SerialPortInfo> out;
    sp_port** list = nullptr;
    // A failed enumeration looks the same to the caller as a machine without ports.
    if (sp_list_ports(&list) != SP_OK || !list) return out;
    for (int i = 0; list[i]; ++i) {
      SerialPortInfo info;
      const char* n = sp_get_port_name(list[i]);
      info.name = n ? n : "";
      int vid = -1, pid = -1;
      // Ports that are not USB, or whose ids can't be read, keep -1 for both ids.
      if (sp_get_port_transport(list[i]) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(list[i], &vid, &pid) == SP_OK)
        info.vid = vid, info.pid = pid;
      if (const char* d = sp_get_port_description(list[i])) info.description = d;
      if (const char* m = sp_get_port_usb_manufacturer(list[i])) info.manufacturer = m;
      out.push_back(std::move(info));
    }
    sp_free_port_list(list);
    return out;
  }
  std::unique_ptr<SerialLink> open(const std::string& name, const SerialOptions& o) override {
    sp_port* p = nullptr;
    sp_return r = sp_get_port_by_name(name.c_str(), &p);
    if (r != SP_OK) fail("port " + name, r);
    r = sp_open(p, SP_MODE_READ_WRITE);
    if (r != SP_OK) {
      // No link owns p yet, so it has to be freed by hand here.
      sp_free_port(p);
      fail("open " + name, r);
    }
    // From here the link owns p: if a setting below fails, unwinding destroys the link, which
    // closes and frees the port.
    auto link = std::make_unique<LibSerialLink>(p);
    // Sets 8 data bits, no parity, 1 stop bit and no flow control. The chain stops at the first
    // failure, leaving its code in r for fail().
    if ((r = sp_set_baudrate(p, o.baud)) != SP_OK || (r = sp_set_bits(p, 8)) != SP_OK ||
        (r = sp_set_parity(p, SP_PARITY_NONE)) != SP_OK || (r = sp_set_stopbits(p, 1)) != SP_OK ||
        (r = sp_set_flowcontrol(p, SP_FLOWCONTROL_NONE)) != SP_OK)
      fail("configure " + name, r);
    if (o.dtr_rts) {
      sp_set_dtr(p, SP_DTR_ON);
      sp_set_rts(p, SP_RTS_ON);
    }
    return link;
  }
};

std::mutex HOST_MUTEX;
std::shared_ptr<SerialHost> HOST;

}  // namespace

std::shared_ptr<SerialHost> system_serial_host() {
  std::lock_guard<std::mutex> hold(HOST_MUTEX);
  if (!HOST) HOST = std::make_shared<LibSerialHost>();
  return HOST;
}

}  // namespace tess::spectrum

#include <thread>

namespace tess::spectrum {

// Blocks the calling thread for the whole time in a single sleep.
void _serial_pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::unique_ptr<SerialLink> _select_serial_port(
    SerialHost& host, std::map<std::string, int>* attempts, const std::function<bool(const SerialPortInfo&)>& match,
    const SerialOptions& opts,
    const std::function<ProbeResult(SerialLink&, const SerialPortInfo&, std::string&)>& probe,
    const std::string& wrong_answer_suffix, const std::string& nothing_seen_note, std::string& note,
    std::string* description) {
  note.clear();
  bool matched = false;
  for (const auto& port : host.ports()) {
    if (!match(port)) continue;
    matched = true;
    // The caller keeps this map between calls, so tries add up per port name; a null map means no
    // limit.
    if (attempts) {
      int& n = (*attempts)[port.name];
      if (n >= MAX_PROBES) {
        note = port.name + " never answered (gave up after " + std::to_string(MAX_PROBES) + " tries; replug it)";
        continue;
      }
      // Counted before opening, so a port that can't be opened uses up its tries as well.
      ++n;
    }
    std::unique_ptr<SerialLink> link;
    try {
      link = host.open(port.name, opts);
      // Kept local so that *description changes only when the probe confirms the device.
      std::string desc;
      if (probe(*link, port, desc) == ProbeResult::confirmed) {
        if (description) *description = desc;
        return link;
      }
      link->close();
      note = port.name + wrong_answer_suffix;
    } catch (const SerialError& e) {
      // link is still null when open() itself threw.
      if (link) link->close();
      note = port.name + ": " + e.kind() + " (busy or not ready; retrying)";
    } catch (const std::exception& e) {
      if (link) link->close();
      note = port.name + ": error (busy or not ready; retrying)";
    }
  }
  if (!matched && note.empty()) note = nothing_seen_note;
  return nullptr;
}

}  // namespace tess::spectrum
