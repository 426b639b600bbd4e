// A real mDNS responder (avahi-daemon with a D-Bus of its own) in a unit's namespace.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/net/show_net.h"

namespace tess::testing::net {

// A real mDNS responder (avahi) in a unit's namespace, on a D-Bus of its own, announcing one
// service the way a receiver's own firmware would.
class Announcer {
 public:
  // Starts three helpers in the order they depend on each other: the bus, avahi-daemon on that
  // bus, then avahi-publish, which registers the service through the daemon. Each stage may wait
  // 15 s, so a failed start blocks here for a while before ready() reads false. The unit is held
  // by reference and must outlive this object.
  Announcer(UnitNet& unit, const std::filesystem::path& dir, const std::string& host, const std::string& type, int port)
      : unit_(unit) {
    // The name carries host, so announcers sharing one dir need different hosts, or they would
    // overwrite each other's bus socket and configuration.
    const std::filesystem::path d = dir / ("mdns-" + host);
    std::filesystem::create_directories(d);
    const std::string bus = "unix:path=" + (d / "bus").string();
    std::ofstream(d / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << bus
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(d / "avahi.conf")
        << "[server]\nhost-name=" << host
        << "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n[reflector]\nenable-reflector=no\n";
    // Points both avahi programs at the private bus instead of the machine's system bus.
    const std::string env = "DBUS_SYSTEM_BUS_ADDRESS=" + bus;
    bus_ = unit.start_helper(
        {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (d / "bus.conf").string()});
    // The socket file appears when the bus starts listening; an avahi-daemon started before that
    // would have nothing to connect to.
    wait_for([&] { return std::filesystem::exists(d / "bus"); });
    daemon_ = unit.start_helper({"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                 "--no-proc-title", "-f", (d / "avahi.conf").string()},
                                {env}, true);
    ready_ = wait_for([&] { return unit.helper_output(daemon_).find("Server startup complete") != std::string::npos; });
    publish_ = unit.start_helper({"/usr/bin/avahi-publish", "-s", host + " SSC", type, std::to_string(port)}, {env});
    // The short circuit skips this wait if the daemon never came up, so ready() needs both
    // messages.
    ready_ = ready_ && wait_for([&] { return unit.helper_output(publish_).find("Established") != std::string::npos; });
  }
  bool ready() const { return ready_; }
  std::string output() const {
    return unit_.helper_output(bus_) + unit_.helper_output(daemon_) + unit_.helper_output(publish_);
  }

 private:
  static bool wait_for(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return pred();
  }
  UnitNet& unit_;
  int bus_ = -1, daemon_ = -1, publish_ = -1;
  bool ready_ = false;
};

// On true, *which names the first program that is missing or not executable; on false it is left
// untouched.
inline bool avahi_missing(std::string* which) {
  for (const char* p : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish", "/usr/bin/dbus-daemon"})
    if (::access(p, X_OK) != 0) {
      *which = p;
      return true;
    }
  return false;
}

}  // namespace tess::testing::net
