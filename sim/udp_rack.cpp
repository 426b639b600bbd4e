/*
 * Runs a set of simulated UDP devices on one background thread. Each pass of its loop plays queued
 * events, reopens slots whose reboot is over, polls the sockets, hands datagrams to on_datagram
 * and then calls tick. Other threads reach the running loop through apply, which queues under a
 * mutex, and through the stop flag.
 */
#include "sim/udp_rack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tess::sim {
namespace {

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

void UdpRack::say(const Slot& s, const std::string& text) const {
  std::printf("[sim] t=%.1f %s %s (%s): %s\n", clock_.now(), s.label.c_str(), s.id.c_str(), s.ip.c_str(), text.c_str());
  std::fflush(stdout);
}

int UdpRack::bind_udp(const Slot& s, const std::string& ip, int port) {
  const int one = 1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address may not be on an interface yet (a test bed adds it, a cable comes back).
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa = address(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    say(s, "cannot bind UDP " + std::to_string(port) + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

void UdpRack::send_udp(int fd, const std::string& ip, int port, std::string_view bytes) {
  // A closed slot has fd -1, so anything sent during its reboot is dropped.
  if (fd < 0) return;
  sockaddr_in to = address(ip, port);
  ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpRack::close(Slot& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void UdpRack::start() {
  // A second start while the thread exists does nothing.
  if (thread_.joinable()) return;
  // Sockets are opened before the thread exists, so the slots need no lock here.
  for (auto& s : slots_) open(*s);
  stop_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), thread_name_);
    run();
  });
}

void UdpRack::stop() {
  stop_ = true;
  // The loop uses the sockets until it ends, so they are closed only after the join.
  if (thread_.joinable()) thread_.join();
  for (auto& s : slots_) close(*s);
}

void UdpRack::apply(const Event& e) {
  MutexLock hold(pending_mu_);
  pending_.push_back(e);
}

void UdpRack::run() {
  std::vector<pollfd> fds;
  std::vector<Slot*> owners;
  std::string buf(4096, '\0');
  while (!stop_) {
    double t = clock_.now();
    std::deque<Event> due;
    {
      MutexLock hold(pending_mu_);
      // Taking the whole queue at once means the lock is not held while events play.
      due.swap(pending_);
    }
    for (const auto& e : due)
      for (auto& sp : slots_) {
        Slot& s = *sp;
        if (s.id != e.unit) continue;
        const double d = e.args.value("duration", 0.0);
        if (e.kind == "reboot") {
          say(s, "rebooting");
          close(s);
          // Without a duration a reboot takes 10 seconds.
          s.down_until = t + (d > 0 ? d : 10.0);
        } else if (e.kind == "silent") {
          say(s, "goes silent");
          // Without a duration the silence has no practical end.
          s.silent_until = d > 0 ? t + d : 1e300;
        } else {
          say(s, play(s, e, t));
        }
      }
    fds.clear();
    owners.clear();
    for (auto& sp : slots_) {
      Slot& s = *sp;
      if (s.down_until >= 0 && t >= s.down_until) {
        // Cleared so the slot is reopened once, not on every pass.
        s.down_until = -1;
        open(s);
        say(s, "back after its reboot");
      }
      if (s.fd < 0) continue;
      fds.push_back({s.fd, POLLIN, 0});
      // Grows in step with fds, so the same index names a socket and its slot; closed slots are in
      // neither.
      owners.push_back(&s);
    }
    ::poll(fds.data(), fds.size(), 20);
    // Taken again because poll may have waited up to 20 ms.
    t = clock_.now();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Slot& s = *owners[i];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The datagram is read before this test, so requests that arrive during a silence are
      // discarded instead of being answered late.
      if (n < 0 || t < s.silent_until) continue;
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      on_datagram(s, std::string_view(buf.data(), static_cast<size_t>(n)), ip, ntohs(from.sin_port), t);
    }
    // A silent slot keeps its socket open but does not tick.
    for (auto& sp : slots_)
      if (sp->fd >= 0 && t >= sp->silent_until) tick(*sp, t);
  }
}

}  // namespace tess::sim
