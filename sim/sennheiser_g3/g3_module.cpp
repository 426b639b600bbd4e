#include "sim/sennheiser_g3/g3_module.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tess::sim::sennheiser_g3 {
namespace {

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

constexpr double BURST_PERIOD = 0.1;

}  // namespace

G3Module::G3Module(const RunOptions&) {}

G3Module::~G3Module() { stop(); }

void G3Module::add_unit(const UnitDef& def) {
  G3Unit u = G3Unit::from_def(def);
  in_addr a{};
  if (inet_pton(AF_INET, u.ip().c_str(), &a) != 1) throw ScenarioError(def.where + ".ip: not an IPv4 address");
  for (const auto& s : slots_)
    if (s->unit.ip() == u.ip() && s->unit.port() == u.port())
      throw ScenarioError(def.where + ".ip: " + u.ip() + " is already taken by \"" + s->unit.id() + "\"");
  slots_.push_back(std::make_unique<Slot>(std::move(u)));
}

void G3Module::check_event(const Event& e) {
  for (const auto& s : slots_)
    if (s->unit.id() == e.unit) s->unit.check(e);
}

void G3Module::say(const Slot& s, const std::string& text) const {
  std::printf("[sim] t=%.1f %s %s (%s): %s\n", clock_.now(), s.unit.model().c_str(), s.unit.id().c_str(),
              s.unit.ip().c_str(), text.c_str());
  std::fflush(stdout);
}

void G3Module::open(Slot& s) {
  const int one = 1;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s.fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa = address(s.unit.ip(), s.unit.port());
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    say(s, std::string("cannot bind UDP ") + std::to_string(s.unit.port()) + ": " + std::strerror(errno));
    ::close(s.fd);
    s.fd = -1;
    return;
  }
  say(s, "listening on UDP " + std::to_string(s.unit.port()));
}

void G3Module::close(Slot& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.peer.clear();
}

void G3Module::send(Slot& s, const std::string& ip, const std::string& bytes) {
  // Units answer to the protocol's fixed port of the asker, not to the port it sent from.
  sockaddr_in to = address(ip, s.unit.port());
  ::sendto(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void G3Module::start() {
  if (thread_.joinable()) return;
  for (auto& s : slots_) open(*s);
  stop_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-g3");
    run();
  });
}

void G3Module::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& s : slots_) close(*s);
}

void G3Module::apply(const Event& e) {
  MutexLock hold(pending_mu_);
  pending_.push_back(e);
}

void G3Module::run() {
  std::vector<pollfd> fds;
  std::vector<Slot*> owners;
  char buf[2048];
  while (!stop_) {
    double t = clock_.now();
    std::deque<Event> due;
    {
      MutexLock hold(pending_mu_);
      due.swap(pending_);
    }
    for (const auto& e : due)
      for (auto& sp : slots_) {
        Slot& s = *sp;
        if (s.unit.id() != e.unit) continue;
        const double d = e.args.value("duration", 0.0);
        if (e.kind == "reboot") {
          say(s, "rebooting");
          close(s);
          s.down_until = t + (d > 0 ? d : 10.0);
        } else if (e.kind == "silent") {
          say(s, "goes silent");
          s.silent_until = d > 0 ? t + d : 1e300;
        } else {
          say(s, s.unit.apply(e, t));
        }
      }
    fds.clear();
    owners.clear();
    for (auto& sp : slots_) {
      Slot& s = *sp;
      if (s.down_until >= 0 && t >= s.down_until) {
        s.down_until = -1;
        open(s);
      }
      if (s.fd < 0) continue;
      fds.push_back({s.fd, POLLIN, 0});
      owners.push_back(&s);
    }
    ::poll(fds.data(), fds.size(), 20);
    t = clock_.now();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Slot& s = *owners[i];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || t < s.silent_until) continue;
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      const bool was_streaming = s.unit.streaming(t);
      for (const auto& a : s.unit.handle(std::string_view(buf, static_cast<size_t>(n)), t)) send(s, ip, a);
      if (s.unit.streaming(t)) {
        s.peer = ip;
        if (!was_streaming) s.next_burst = t;
      }
    }
    for (auto& sp : slots_) {
      Slot& s = *sp;
      if (s.fd < 0 || s.peer.empty() || t < s.next_burst || t < s.silent_until) continue;
      s.next_burst = std::max(s.next_burst + BURST_PERIOD, t - BURST_PERIOD / 2);
      const std::string b = s.unit.burst(t);
      if (!b.empty()) send(s, s.peer, b);
    }
  }
}

std::unique_ptr<Module> make_module(const RunOptions& opts) { return std::make_unique<G3Module>(opts); }

}  // namespace tess::sim::sennheiser_g3
