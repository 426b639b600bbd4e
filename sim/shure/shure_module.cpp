/*
 * Runs simulated units behind real sockets from one worker thread. Units are added first; start()
 * opens their sockets and launches run(), and events given to apply() wait in a locked queue until
 * the loop takes them. A pass handles due events, polls, passes received text to the units and
 * queues replies and meter samples per connection, which flush() writes as far as the socket
 * accepts. Racks and connections belong to the worker while it runs, so stop() joins it before
 * closing them; the port is atomic because callers read it from other threads.
 */
#include "sim/shure/shure_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "sim/shure/slp.h"
#include "sim/sockets.h"

namespace tess::sim::shure {

namespace {

// A unit whose outgoing queue passes this (a peer that stopped reading) drops what is queued,
// as the gear's own small buffers would.
constexpr size_t OUT_CAP = 256 * 1024;

// The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
// which a plain char above 127 can become.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

long long wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

ShureModule::ShureModule(const RunOptions& opts) : opts_(opts) {}

ShureModule::~ShureModule() {
  stop();
}

// Units may share an address if their ports differ. Port 0 is exempt from the clash test because
// the system then picks a free port for each.
void ShureModule::add_unit(const UnitDef& def) {
  Unit u = Unit::from_def(def);
  if (!is_address(u.ip())) throw ScenarioError(def.where + ".ip: \"" + u.ip() + "\" is not an IPv4 address");
  for (const auto& r : racks_) {
    if (r->unit.ip() == u.ip() && r->unit.port() == u.port() && u.port() != 0) {
      throw ScenarioError(def.where + ".ip: " + u.ip() + " is already taken by \"" + r->unit.id() + "\"");
    }
  }
  // Held by pointer because a Rack contains an atomic and cannot be moved, and because run() keeps
  // Rack pointers during a pass.
  racks_.push_back(std::make_unique<Rack>(std::move(u)));
}

void ShureModule::check_event(const Event& e) {
  for (const auto& r : racks_) {
    if (r->unit.id() != e.unit) continue;
    r->unit.check(e);
    if (e.kind == "change_address" && !is_address(e.args.value("ip", ""))) {
      throw ScenarioError(e.where + ".ip: not an IPv4 address");
    }
  }
}

// An unknown id also gives 0.
int ShureModule::port_of(const std::string& id) const {
  for (const auto& r : racks_) {
    if (r->unit.id() == id) return r->port.load();
  }
  return 0;
}

// Does nothing while the thread runs. Sockets are opened on the caller's thread before the worker
// exists, so port_of() is valid as soon as this returns. A stamp log that cannot be opened is
// reported and the run goes on without it.
void ShureModule::start() {
  if (thread_.joinable()) return;
  if (!opts_.stamp_log.empty()) {
    stamp_log_ = std::fopen(opts_.stamp_log.c_str(), "w");
    if (!stamp_log_) std::fprintf(stderr, "[sim] cannot write %s: %s\n", opts_.stamp_log.c_str(), std::strerror(errno));
  }
  for (auto& r : racks_) open_rack(*r);
  // Must precede the thread, or a loop started after an earlier stop() would end at once.
  stop_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-shure");
    run();
  });
}

// The loop looks at stop_ once per pass and polls for at most 20 ms, so the join is short. Closing
// the racks before it would take descriptors away from a running loop. A second call finds nothing
// left to do.
void ShureModule::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& r : racks_) close_rack(*r);
  if (stamp_log_) std::fclose(stamp_log_);
  stamp_log_ = nullptr;
}

// Only queues: the event takes effect on the worker's next pass, after this has returned.
void ShureModule::apply(const Event& e) {
  MutexLock lock(pending_mu_);
  pending_.push_back(e);
}

void ShureModule::say(const Rack& r, const std::string& line) const {
  std::printf("[sim] t=%.1f %s %s (%s): %s\n", clock_.now(), r.unit.model().c_str(), r.unit.id().c_str(),
              r.unit.ip().c_str(), line.c_str());
  std::fflush(stdout);
}

// The listener and the SLP sockets fail independently: an error is printed, that descriptor is
// closed and the unit carries on with the rest. With a configured port of 0, each opening may get
// a different port.
void ShureModule::open_rack(Rack& r) {
  const Unit& u = r.unit;
  const int one = 1;
  r.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a unit listen again on its port after a reboot while old connections are still in
  // TIME_WAIT.
  setsockopt(r.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address may not be on an interface yet (a test bed adds it, a cable comes back).
  setsockopt(r.listen_fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa = address(u.ip(), u.port());
  if (::bind(r.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(r.listen_fd, 16) != 0) {
    say(r, std::string("cannot listen on port ") + std::to_string(u.port()) + ": " + std::strerror(errno));
    close_fd(r.listen_fd);
  } else {
    socklen_t len = sizeof sa;
    getsockname(r.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    r.port = ntohs(sa.sin_port);
    // A connection can vanish between poll and accept; a blocking accept would then stall every
    // unit.
    set_nonblocking(r.listen_fd);
    say(r, "listening on port " + std::to_string(r.port.load()));
  }
  if (u.slp() == SlpAnswer::off) return;

  r.slp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(r.slp_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Bound to the group address, this socket gets the multicast requests only; unicast ones arrive
  // on send_fd. Address reuse lets several racks bind the same group and port.
  sockaddr_in group = address(SLP_GROUP, SLP_PORT);
  ip_mreq mreq{};
  inet_pton(AF_INET, SLP_GROUP, &mreq.imr_multiaddr);
  inet_pton(AF_INET, u.ip().c_str(), &mreq.imr_interface);
  if (::bind(r.slp_fd, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
      setsockopt(r.slp_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    say(r, std::string("no SLP answers (cannot join the discovery group: ") + std::strerror(errno) + ")");
    close_fd(r.slp_fd);
    return;
  }
  set_nonblocking(r.slp_fd);
  r.send_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(r.send_fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  setsockopt(r.send_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An agent answers from, and takes unicast requests on, the SLP port of its own address.
  sockaddr_in from = address(u.ip(), SLP_PORT);
  if (::bind(r.send_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    close_fd(r.send_fd);
  else
    set_nonblocking(r.send_fd);
}

// Unsent output and meter rates go with the connections, so a client has to connect and ask for
// metering again.
void ShureModule::close_rack(Rack& r) {
  r.port = 0;  // before the peers see their connections end
  for (auto& c : r.conns) close_fd(c.fd);
  r.conns.clear();
  close_fd(r.listen_fd);
  close_fd(r.slp_fd);
  close_fd(r.send_fd);
}

void ShureModule::send_all(Rack& r, const std::vector<std::string>& msgs) {
  for (auto& c : r.conns) {
    for (const auto& m : msgs) c.out += m;
  }
}

// Reboot, address change and silence concern the sockets and are handled here; other kinds go to
// the unit, whose messages are queued for every connection.
void ShureModule::handle_event(Rack& r, const Event& e, double t) {
  if (e.kind == "reboot") {
    const double off = e.args.value("duration", 10.0);
    say(r, "rebooting, back in " + std::to_string(static_cast<int>(off)) + " s");
    close_rack(r);
    r.down_until = t + off;
    return;
  }
  if (e.kind == "change_address") {
    const std::string ip = e.args.value("ip", "");
    say(r, "moves to " + ip);
    close_rack(r);
    // Has to sit between closing and opening, since open_rack() binds to the unit's current
    // address.
    r.unit.set_ip(ip);
    open_rack(r);
    return;
  }
  if (e.kind == "silent") {
    const double d = e.args.value("duration", 0.0);
    // Without a positive duration the silence lasts for the rest of the run, unless a later silent
    // event replaces it.
    r.silent_until = d > 0 ? t + d : 1e300;
    say(r, d > 0 ? "goes silent for " + std::to_string(static_cast<int>(d)) + " s" : "goes silent");
    return;
  }
  say(r, e.kind);
  send_all(r, r.unit.apply(e, t));
}

void ShureModule::serve_input(Rack& r, Conn& c, double t) {
  char buf[4096];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // Only the descriptor is closed. The entry stays until run() erases it, because the poll slots
    // refer to connections by index.
    close_fd(c.fd);
    return;
  }
  if (n < 0) return;
  // Input is still read and thrown away, since a socket left readable would make every poll return
  // at once.
  if (t < r.silent_until) return;  // reads on, answers nothing
  c.in.append(buf, static_cast<size_t>(n));
  for (const auto& m : take_messages(c.in)) {
    if (!c.opened) {
      // A unit that ignores the sweep probe answers only a connection that asks for metering.
      const std::string up = upper(m);
      // Messages before the opening one are skipped, not kept: of GET MODEL followed by GET 0 ALL,
      // the first gets no reply of its own and the second opens the connection for good.
      if (up.find("METER_RATE") == std::string::npos && up.find(" 0 ALL") == std::string::npos) continue;
      c.opened = true;
    }
    Reply rep = r.unit.handle(m, t);
    for (const auto& s : rep.to_sender) c.out += s;
    send_all(r, rep.to_all);
    // A negative rate means the message did not touch metering. 0 stops the stream, and a positive
    // rate makes the first sample due now.
    if (rep.meter_rate >= 0) {
      c.rate = rep.meter_rate;
      c.next_sample = t;
    }
    if (!rep.note.empty()) say(r, rep.note);
  }
  // Replies that opened the connection must also reach it before the queued ones of later
  // messages; everything queued goes out in this pass.
}

void ShureModule::answer_slp(Rack& r) {
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(r.slp_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Checked after the read, so a request that cannot be answered is still taken off the socket.
  if (n <= 0 || r.send_fd < 0) return;
  auto xid = shure_request_xid(std::string(buf, static_cast<size_t>(n)));
  if (!xid) return;
  const std::string answer = r.unit.slp() == SlpAnswer::addr8 ? slp_addr8(r.unit.ip())
                             : r.unit.slp() == SlpAnswer::standard
                                 ? slp_reply(*xid, r.unit.ip(), "")
                                 : slp_reply(*xid, r.unit.ip(), r.unit.slp_attributes());
  ::sendto(r.send_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void ShureModule::answer_attr_request(Rack& r) {
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(r.send_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  // Only a request naming this unit's own service URL is answered.
  auto xid = attr_request_xid(std::string(buf, static_cast<size_t>(n)), "service:shure://" + r.unit.ip());
  if (!xid) return;
  say(r, "SLP attribute request");
  const std::string answer = slp_attr_reply(*xid, r.unit.slp_attributes());
  ::sendto(r.send_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void ShureModule::stream(Rack& r, double t) {
  if (t < r.next_tick) return;
  // Keeps a 0.1 s grid without a burst after a stall. With next_tick 2.0, a pass at 2.03 sets 2.1;
  // a pass at 5.0 sets 4.95, which allows one extra tick and then 5.05, not thirty missed ones. It
  // also advances during silence, so the poll timeout does not fall to zero.
  r.next_tick = std::max(r.next_tick + 0.1, t - 0.05);
  if (t < r.silent_until) return;
  send_all(r, r.unit.changes(t));
  bool due = false;
  // The 5 ms margin takes a sample due at 3.102 on the tick at 3.100 instead of leaving it to the
  // next. Samples go out on ticks only, so rates under 100 ms still give one per tick.
  for (auto& c : r.conns) due = due || (c.rate > 0 && t + 0.005 >= c.next_sample);
  if (!due) return;
  std::vector<Stamp> stamps;
  const auto lines = r.unit.samples(t, stamp_log_ ? &stamps : nullptr);
  for (auto& c : r.conns) {
    if (c.rate <= 0 || t + 0.005 < c.next_sample) continue;
    c.next_sample = std::max(c.next_sample + c.rate / 1000.0, t - 0.05);
    for (const auto& l : lines) c.out += l;
    // Sent now rather than at the end of the pass, so the wall time logged below follows the send
    // closely.
    flush(c);
  }
  if (stamp_log_ && !stamps.empty()) {
    const long long now = wall_ns();
    for (const auto& s : stamps) std::fprintf(stamp_log_, "%lld %s %d %d\n", now, r.unit.ip().c_str(), s.ch, s.idx);
  }
}

void ShureModule::flush(Conn& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    close_fd(c.fd);
  }
  if (c.out.size() > OUT_CAP) c.out.clear();
}

void ShureModule::run() {
  std::vector<pollfd> fds;
  struct Slot {
    Rack* rack;
    int conn;  // -1 listener, -2 SLP, else the connection's index
  };
  // slots[i] says whose socket fds[i] is, with -3 for send_fd. Both are rebuilt together on each
  // pass so their indexes match.
  std::vector<Slot> slots;
  while (!stop_) {
    double t = clock_.now();
    std::deque<Event> due;
    {
      MutexLock lock(pending_mu_);
      // Swapping keeps the lock short: apply() never waits for an event to be handled.
      due.swap(pending_);
    }
    for (const auto& e : due) {
      for (auto& r : racks_) {
        if (r->unit.id() == e.unit) handle_event(*r, e, t);
      }
    }
    fds.clear();
    slots.clear();
    double wait = 0.02;
    for (auto& rp : racks_) {
      Rack& r = *rp;
      if (r.down_until >= 0 && t >= r.down_until) {
        r.down_until = -1;
        open_rack(r);
        say(r, "back after its reboot");
      }
      if (r.listen_fd >= 0) {
        fds.push_back({r.listen_fd, POLLIN, 0});
        slots.push_back({&r, -1});
      }
      if (r.slp_fd >= 0) {
        fds.push_back({r.slp_fd, POLLIN, 0});
        slots.push_back({&r, -2});
      }
      if (r.send_fd >= 0) {
        fds.push_back({r.send_fd, POLLIN, 0});
        slots.push_back({&r, -3});
      }
      for (size_t i = 0; i < r.conns.size(); ++i) {
        const Conn& c = r.conns[i];
        // POLLOUT is asked for only with output waiting, as an idle socket is nearly always
        // writable and would end every poll at once.
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        slots.push_back({&r, static_cast<int>(i)});
      }
      // Neither stop_ nor a new event wakes the poll, so the wait is capped at 20 ms, or less if a
      // tick comes sooner.
      wait = std::min(wait, std::max(0.0, r.next_tick - t));
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(wait * 1000));
    t = clock_.now();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Rack& r = *slots[i].rack;
      if (slots[i].conn == -1) {
        const int fd = ::accept4(r.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          Conn c;
          c.fd = fd;
          c.opened = r.unit.answers_sweep_probe();
          r.conns.push_back(std::move(c));
        }
      } else if (slots[i].conn == -2 || slots[i].conn == -3) {
        if (t >= r.silent_until) {
          if (slots[i].conn == -2)
            answer_slp(r);
          else
            answer_attr_request(r);
        } else {
          // Discards the datagram, which would otherwise keep waking the poll and be answered
          // late, after the silence.
          char sink[2048];
          ::recv(slots[i].conn == -2 ? r.slp_fd : r.send_fd, sink, sizeof sink, 0);
        }
      } else {
        Conn& c = r.conns[static_cast<size_t>(slots[i].conn)];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) serve_input(r, c, t);
      }
    }
    for (auto& rp : racks_) {
      Rack& r = *rp;
      if (r.down_until >= 0) continue;
      stream(r, t);
      for (auto& c : r.conns) flush(c);
      // Erasing waits until all slots are served, since it shifts the indexes they hold; accepting
      // only appends, which leaves them valid.
      std::erase_if(r.conns, [](const Conn& c) { return c.fd < 0; });
    }
    if (stamp_log_) std::fflush(stamp_log_);
  }
}

std::unique_ptr<Module> make_module(const RunOptions& opts) {
  return std::make_unique<ShureModule>(opts);
}

}  // namespace tess::sim::shure
