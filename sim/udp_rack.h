// A family whose units each answer on UDP sockets of their own, all served by one thread:
// the event inbox, reboots and silences, and the poll loop. The family opens a unit's
// sockets, answers its datagrams and says what it sends on its own each pass.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "sim/module.h"
#include "sim/timeline.h"

namespace tess::sim {

class UdpRack : public Module {
 public:
  void start() override;
  void apply(const Event& event) override;
  void stop() override;

 protected:
  struct Slot {
    virtual ~Slot() = default;
    std::string id, ip, label;  // label: how the console names the unit
    int fd = -1;                // the socket the loop reads
    double down_until = -1, silent_until = -1;
  };
  explicit UdpRack(const char* thread_name) : thread_name_(thread_name) {}

  // Opens the slot's sockets (fd at least; -1 when that failed, with a console line).
  virtual void open(Slot& s) = 0;
  // Closes them; the base closes fd.
  virtual void close(Slot& s);
  // One datagram the unit received while not silent.
  virtual void on_datagram(Slot& s, std::string_view bytes, const std::string& from_ip, int from_port, double t) = 0;
  // What the unit sends on its own at t (streams, requests), while up and not silent.
  virtual void tick(Slot& s, double t) = 0;
  // A family event; returns the console line.
  virtual std::string play(Slot& s, const Event& e, double t) = 0;

  void say(const Slot& s, const std::string& text) const;
  // A socket bound to ip:port with address reuse that may bind before the address exists;
  // -1 (and a console line) on failure.
  int bind_udp(const Slot& s, const std::string& ip, int port);
  static void send_udp(int fd, const std::string& ip, int port, std::string_view bytes);

  Clock clock_;
  std::vector<std::unique_ptr<Slot>> slots_;

 private:
  void run();
  const char* thread_name_;
  Mutex pending_mu_;
  std::deque<Event> pending_ GUARDED_BY(pending_mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tess::sim
