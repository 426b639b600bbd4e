#include "sim/sennheiser_3k/em3k_module.h"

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

namespace tess::sim::sennheiser_3k {
namespace {

constexpr const char* GROUP = "224.0.0.225";
constexpr double METER_PERIOD = 1.0 / 12;
constexpr double ASK_PERIOD = 5.0;

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

std::vector<std::string> controller_requests() {
  auto signed_req = [](size_t len, char type, size_t flag_at) {
    std::string r(len, '\0');
    r.replace(0, 4, std::string{type, 0x06, 0x12, 0x06});
    r[flag_at] = 0x01;
    return r;
  };
  auto subscription = [](const char* head) {
    std::string r(44, '\0');
    r.replace(0, 4, head, 4);
    r[4] = 44;
    r.replace(31, 5, "\x50\x00\x10\x27\x01", 5);
    r[42] = r[43] = 0x01;
    return r;
  };
  return {signed_req(364, 0x06, 346), signed_req(1399, 0x08, 1394), subscription("\x01\x10\x12\x06"),
          signed_req(364, 0x01, 346), signed_req(1399, 0x03, 1394), subscription("\x01\x07\x01\x07")};
}

Em3kModule::Em3kModule(const RunOptions&) {}

Em3kModule::~Em3kModule() { stop(); }

void Em3kModule::add_unit(const UnitDef& def) {
  Em3kUnit u = Em3kUnit::from_def(def);
  in_addr a{};
  if (inet_pton(AF_INET, u.ip().c_str(), &a) != 1) throw ScenarioError(def.where + ".ip: not an IPv4 address");
  slots_.push_back(std::make_unique<Slot>(std::move(u)));
}

void Em3kModule::check_event(const Event& e) {
  for (const auto& s : slots_)
    if (s->unit.id() == e.unit) s->unit.check(e);
}

void Em3kModule::say(const Slot& s, const std::string& text) const {
  std::printf("[sim] t=%.1f EM 3732-II %s (%s): %s\n", clock_.now(), s.unit.id().c_str(), s.unit.ip().c_str(),
              text.c_str());
  std::fflush(stdout);
}

void Em3kModule::open(Slot& s) {
  const int one = 1;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s.fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  // A controller sends from the reply port; a unit listens on the request port.
  sockaddr_in sa = address(s.unit.ip(), s.unit.controller() ? s.unit.reply_port() : s.unit.port());
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    say(s, std::string("cannot bind: ") + std::strerror(errno));
    ::close(s.fd);
    s.fd = -1;
    return;
  }
  if (!s.unit.controller() && s.unit.multicast()) {
    // Answers to the group leave by the unit's own interface, or not at all.
    s.mcast_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(s.mcast_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s.mcast_fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    sockaddr_in from = address(s.unit.ip(), 0);
    in_addr via{};
    inet_pton(AF_INET, s.unit.ip().c_str(), &via);
    if (::bind(s.mcast_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::setsockopt(s.mcast_fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
      say(s, std::string("no multicast answers: ") + std::strerror(errno));
      ::close(s.mcast_fd);
      s.mcast_fd = -1;
    }
  }
  say(s, s.unit.controller() ? "asks " + s.unit.target() + " every 5 s" : "listening on UDP " + std::to_string(s.unit.port()));
}

void Em3kModule::close(Slot& s) {
  for (int* fd : {&s.fd, &s.mcast_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  s.subscriber.clear();
}

void Em3kModule::answer(Slot& s, const std::string& bytes) {
  if (!s.subscriber.empty()) {
    sockaddr_in to = address(s.subscriber, s.subscriber_port);
    ::sendto(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (s.mcast_fd >= 0) {
    sockaddr_in to = address(GROUP, s.unit.mcast_port());
    ::sendto(s.mcast_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void Em3kModule::start() {
  if (thread_.joinable()) return;
  for (auto& s : slots_) open(*s);
  stop_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-em3k");
    run();
  });
}

void Em3kModule::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& s : slots_) close(*s);
}

void Em3kModule::apply(const Event& e) {
  MutexLock hold(pending_mu_);
  pending_.push_back(e);
}

void Em3kModule::run() {
  std::vector<pollfd> fds;
  std::vector<Slot*> owners;
  std::string buf(4096, '\0');
  const auto asks = controller_requests();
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
          say(s, s.unit.apply(e));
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
      const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || s.unit.controller() || t < s.silent_until) continue;
      const auto answers = s.unit.handle(std::string_view(buf.data(), static_cast<size_t>(n)), t);
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      // The unit answers to the port the request came from (8138 for the real software).
      s.subscriber = ip;
      s.subscriber_port = ntohs(from.sin_port);
      for (const auto& a : answers) answer(s, a);
    }
    for (auto& sp : slots_) {
      Slot& s = *sp;
      if (s.fd < 0 || t < s.silent_until) continue;
      if (s.unit.controller()) {
        if (t < s.next_ask) continue;
        s.next_ask = t + ASK_PERIOD;
        sockaddr_in to = address(s.unit.target(), s.unit.port());
        for (const auto& r : asks)
          ::sendto(s.fd, r.data(), r.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        continue;
      }
      if (t < s.next_meter) continue;
      s.next_meter = std::max(s.next_meter + METER_PERIOD, t - METER_PERIOD / 2);
      for (const auto& m : s.unit.meters(t)) answer(s, m);
    }
  }
}

std::unique_ptr<Module> make_module(const RunOptions& opts) { return std::make_unique<Em3kModule>(opts); }

}  // namespace tess::sim::sennheiser_3k
