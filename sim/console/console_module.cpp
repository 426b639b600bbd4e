/*
 * Runs the sockets of the simulated consoles and leaves the content of the replies to Desk.
 * add_unit() has to finish before start(), which opens the sockets and launches the thread; from
 * then on that thread alone touches desks, subscribers and connections, until stop() has joined
 * it. apply() only puts scene events in a mutex-guarded queue, which the thread empties at the top
 * of each pass before it polls. UDP replies leave from the desk's own socket, TCP replies on the
 * connection that asked.
 */
#include "sim/console/console_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "sim/console/desk.h"
#include "sim/scenario.h"

namespace tess::sim::console {
namespace {

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  }
  return a;
}

// Returns a bound socket, listening if it is a stream, or -1 after printing the reason. Callers
// store the -1 and skip it later, so one port that cannot be opened does not stop the other desks.
int open_socket(int type, const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  // Without address reuse, the socket on all addresses and a desk's own socket could not both be
  // bound to one UDP port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  if (type == SOCK_DGRAM) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a = address(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    // errno is read before close(), which may overwrite it.
    std::printf("[sim] console %s:%d: %s\n", ip.empty() ? "*" : ip.c_str(), port, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// One TCP client; buffer keeps the bytes of a line that has not ended yet between two reads.
struct Conn {
  int fd = -1;
  std::string buffer;
};

// A socket value of -1 marks a port that failed to open or, for listen_fd, a desk without TCP. The
// thread holds pointers to these entries during a pass, so desks_ must not grow while it runs.
struct Served {
  std::unique_ptr<Desk> desk;
  std::string id;
  std::map<int, int> udp;  // port -> socket on the desk's address
  int listen_fd = -1;
  std::vector<Conn> conns;
  std::deque<sockaddr_in> subscribers;  // OSC clients that asked, newest last
};

class ConsoleModule final : public Module {
 public:
  void add_unit(const UnitDef& unit) override {
    Served s;
    s.desk = std::make_unique<Desk>(unit.def, unit.where);
    s.id = unit.id;
    desks_.push_back(std::move(s));
  }
  void check_event(const Event& e) override {
    if (e.kind != "scene") throw ScenarioError(e.where + ".kind: a console knows only \"scene\"");
    int_key(e.args, "index", 0, e.where, 0, 16384);
  }
  void start() override {
    for (Served& s : desks_) {
      for (int port : s.desk->udp_ports()) {
        s.udp[port] = open_socket(SOCK_DGRAM, s.desk->ip(), port);
        // Two X32 desks have a 10023 socket each but share one entry here. A failed open is stored
        // as -1 too, so the next desk does not try it again.
        if (!broadcast_.count(port)) broadcast_[port] = open_socket(SOCK_DGRAM, "", port);
      }
      if (s.desk->tcp_port()) s.listen_fd = open_socket(SOCK_STREAM, s.desk->ip(), s.desk->tcp_port());
      std::printf("[sim] console %s: %s on %s\n", s.id.c_str(), s.desk->kind().c_str(), s.desk->ip().c_str());
    }
    std::fflush(stdout);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "sim-console");
      run();
    });
  }
  void apply(const Event& e) override {
    // The desk itself changes later, on the simulator thread, which is why Desk needs no lock.
    std::lock_guard hold(pending_mu_);
    pending_.push_back(e);
  }
  void stop() override {
    stop_ = true;
    // The thread sees stop_ once its current pass ends. The join comes before any close, or the
    // thread could still poll and read descriptors that are already closed.
    if (thread_.joinable()) thread_.join();
    for (Served& s : desks_) {
      for (auto& [p, fd] : s.udp)
        if (fd >= 0) ::close(fd);
      for (Conn& c : s.conns) ::close(c.fd);
      if (s.listen_fd >= 0) ::close(s.listen_fd);
    }
    for (auto& [p, fd] : broadcast_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void reply_from(Served& s, int port, const sockaddr_in& to, const std::vector<std::string>& replies) {
    auto it = s.udp.find(port);
    if (it == s.udp.end() || it->second < 0) return;
    for (const std::string& r : replies)
      ::sendto(it->second, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Keeps up to eight clients, told apart by address and port. A known one moves to the back, so a
  // ninth pushes out the one that has been silent longest.
  void remember(Served& s, const sockaddr_in& from) {
    for (auto it = s.subscribers.begin(); it != s.subscribers.end(); ++it)
      if (it->sin_addr.s_addr == from.sin_addr.s_addr && it->sin_port == from.sin_port) {
        s.subscribers.erase(it);
        s.subscribers.push_back(from);
        return;
      }
    s.subscribers.push_back(from);
    while (s.subscribers.size() > 8) s.subscribers.pop_front();
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::printf("[sim] console %s: new subscriber %s:%d\n", s.id.c_str(), ip, ntohs(from.sin_port));
    std::fflush(stdout);
  }

  // With `only` set, the bytes came in on that desk's own socket and it alone answers. With null
  // they came in on the shared socket: one broadcast to 10023 with three X32 desks is answered
  // three times, from three addresses.
  void datagram(int fd, int port, Served* only) {
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    const std::string_view bytes(buf, static_cast<size_t>(n));
    for (Served& s : desks_) {
      if (only && only != &s) continue;
      if (!s.udp.count(port)) continue;
      const auto replies = s.desk->on_datagram(port, bytes);
      // Any datagram sent straight to the desk subscribes its sender, even one that draws no
      // reply. Broadcasts and WING discovery on 2222 do not.
      if (only && (s.desk->kind() == "x32" || port == 2223)) remember(s, from);
      reply_from(s, port, from, replies);
    }
  }

  void scene_change(const Event& e) {
    for (Served& s : desks_) {
      if (s.id != e.unit) continue;
      // The desk moves even when no client is there, so a later query reports the new scene.
      const std::string out = s.desk->change_scene(e.args);
      const int port = s.desk->kind() == "x32" ? 10023 : 2223;
      if (s.desk->kind() == "x32" || s.desk->kind() == "wing") {
        for (const sockaddr_in& to : s.subscribers) reply_from(s, port, to, {out});
      } else {
        for (Conn& c : s.conns) ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }

  void run() {
    while (!stop_) {
      std::deque<Event> due;
      {
        // Events are swapped out under the lock and handled after its release, so apply() never
        // waits for socket sends.
        std::lock_guard hold(pending_mu_);
        due.swap(pending_);
      }
      for (const Event& e : due) scene_change(e);
      std::vector<pollfd> fds;
      // refs[i] tells whose socket fds[i] is, so both lists must be filled in step. conn is an
      // index because a pointer into conns would dangle once an accepted client makes that vector
      // grow.
      struct Ref {
        enum { bcast, udp, listener, tcp } what;
        Served* s;
        int port;
        size_t conn;
      };
      std::vector<Ref> refs;
      for (auto& [port, fd] : broadcast_)
        if (fd >= 0) fds.push_back({fd, POLLIN, 0}), refs.push_back({Ref::bcast, nullptr, port, 0});
      for (Served& s : desks_) {
        for (auto& [port, fd] : s.udp)
          if (fd >= 0) fds.push_back({fd, POLLIN, 0}), refs.push_back({Ref::udp, &s, port, 0});
        if (s.listen_fd >= 0) fds.push_back({s.listen_fd, POLLIN, 0}), refs.push_back({Ref::listener, &s, 0, 0});
        for (size_t i = 0; i < s.conns.size(); ++i)
          fds.push_back({s.conns[i].fd, POLLIN, 0}), refs.push_back({Ref::tcp, &s, 0, i});
      }
      // The 50 ms limit bounds how long queued events and stop_ wait when the sockets are quiet.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<std::pair<Served*, size_t>> closed;
      for (size_t i = 0; i < fds.size(); ++i) {
        // Hang-ups and errors pass too, so that recv() below reports them and the connection gets
        // closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const Ref& r = refs[i];
        if (r.what == Ref::bcast) {
          datagram(fds[i].fd, r.port, nullptr);
        } else if (r.what == Ref::udp) {
          datagram(fds[i].fd, r.port, r.s);
        } else if (r.what == Ref::listener) {
          const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) continue;
          // An A&H desk serves one MIDI client: the next one is hung up on at once.
          if (r.s->desk->single_client() && !r.s->conns.empty()) {
            ::close(c);
          } else {
            r.s->conns.push_back(Conn{c, {}});
          }
        } else {
          Conn& c = r.s->conns[r.conn];
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // Only noted here: erasing now would shift the connections that later entries of refs
            // still index.
            closed.emplace_back(r.s, r.conn);
            continue;
          }
          if (n < 0) continue;
          const std::string reply = r.s->desk->on_tcp(c.buffer, std::string_view(buf, static_cast<size_t>(n)));
          if (!reply.empty()) ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      // Back to front, because indices were noted in rising order. With 1 and 3 noted for a desk,
      // erasing 1 first would turn 3 into 2, and the wrong client would be closed.
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        ::close(it->first->conns[it->second].fd);
        it->first->conns.erase(it->first->conns.begin() + static_cast<long>(it->second));
      }
    }
  }

  std::vector<Served> desks_;
  std::map<int, int> broadcast_;
  std::mutex pending_mu_;
  std::deque<Event> pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Module> make_module(const RunOptions&) {
  return std::make_unique<ConsoleModule>();
}

}  // namespace tess::sim::console
