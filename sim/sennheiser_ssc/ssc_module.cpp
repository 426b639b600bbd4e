/*
 * Puts the simulated receivers on real sockets. start() opens the ports of each rack and starts
 * one module thread, which applies queued events, polls the v1 sockets of all racks and pushes
 * meter updates. A v2 rack adds an acceptor thread, which starts a further thread for each HTTPS
 * connection. These threads meet in the units, so answers and events run under units_mu_, while v1
 * peers and subscribers are touched by the module thread alone as long as it runs. The loops wait
 * in short polls and test stop_, which must be set before the threads are joined.
 */
#include "sim/sennheiser_ssc/ssc_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/sockets.h"

namespace tess::sim::sennheiser_ssc {
namespace {

// The meters drift all the time, so updates go out at the subscription's shortest interval.
constexpr double UPDATE_EVERY = 0.1;
// When a ninth address subscribes, the one that has been in the list longest gives way.
constexpr size_t SUBSCRIBERS_MAX = 8;
constexpr size_t HEAD_MAX = 16384;
// Limits an HTTP request body and also a TCP v1 line that has not ended yet.
constexpr size_t BODY_MAX = 65536;

// A socket bound to ip:port (IP_FREEBIND: the address may appear later); -1 on failure.
int bound(int type, const std::string& ip, int port, std::atomic<int>* got) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted simulator bind again while old connections on the port are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa = address(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  // Reads back the port really bound, which differs from the one asked for when that was 0.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (got) *got = ntohs(sa.sin_port);
  set_nonblocking(fd);
  return fd;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The 400 and 403 that answer_v2 can also return go out with the word "Error".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// TLS reads and writes on a blocking socket with a short receive time-out, so the thread
// sees the stop flag.
struct Tls {
  // Stays null on the path that never starts a handshake, so the destructor tests it.
  SSL* ssl = nullptr;
  int fd = -1;
  ~Tls() {
    if (ssl) {
      // Sends the close notice while the descriptor is still open. SSL_set_fd does not hand over
      // the descriptor, so it is closed separately, last.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SscModule::SscModule(const RunOptions& opts) : opts_(opts) {}

SscModule::~SscModule() {
  // A std::thread that is destroyed while still joinable ends the program, so the threads are
  // joined here at the latest.
  stop();
}

void SscModule::add_unit(const UnitDef& def) {
  Unit u = Unit::from_def(def);
  if (!is_address(u.ip())) throw ScenarioError(def.where + ".ip: \"" + u.ip() + "\" is not an IPv4 address");
  // Threads keep a reference to their Rack, so each one lives on the heap and stays put when the
  // vector grows. Units must be added before start(), because the threads walk racks_ without a
  // lock.
  racks_.push_back(std::make_unique<Rack>(std::move(u)));
}

void SscModule::check_event(const Event& e) {
  // An event whose unit id matches no rack passes without complaint.
  for (const auto& r : racks_)
    if (r->unit.id() == e.unit) r->unit.check(e);
}

// Gives 0 for an unknown id and also before the socket is bound.
int SscModule::v1_port_of(const std::string& id) const {
  for (const auto& r : racks_)
    if (r->unit.id() == id) return r->v1_port.load();
  return 0;
}

int SscModule::v2_port_of(const std::string& id) const {
  for (const auto& r : racks_)
    if (r->unit.id() == id) return r->v2_port.load();
  return 0;
}

int SscModule::identifies(const std::string& id) {
  // The count is part of the unit's state, which other threads change under this lock. The refused
  // and with_auth counters are atomics in the Rack and need none.
  MutexLock hold(units_mu_);
  for (const auto& r : racks_)
    if (r->unit.id() == id) return r->unit.identifies();
  return 0;
}

int SscModule::refusals(const std::string& id) {
  for (const auto& r : racks_)
    if (r->unit.id() == id) return r->refused.load();
  return 0;
}

int SscModule::credentials_seen(const std::string& id) {
  for (const auto& r : racks_)
    if (r->unit.id() == id) return r->with_auth.load();
  return 0;
}

void SscModule::say(const Rack& r, const std::string& line) const {
  std::printf("[sim] t=%.1f %s %s (%s): %s\n", clock_.now(), r.unit.model().c_str(), r.unit.id().c_str(),
              r.unit.ip().c_str(), line.c_str());
  // Shows the line at once even when the output goes to a pipe or a file.
  std::fflush(stdout);
}

void SscModule::open_rack(Rack& r) {
  const Unit& u = r.unit;
  if (u.v1()) {
    // UDP and TCP share the port; a free one the system picks for TCP may be taken for UDP,
    // so a few are tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (u.v1_tcp()) {
        r.tcp_fd = bound(SOCK_STREAM, u.ip(), u.v1_port(), &r.v1_port);
        if (r.tcp_fd < 0) break;
      }
      // UDP asks for the port TCP has just been given: if port 0 brought TCP 40123, UDP tries
      // 40123 too.
      r.udp_fd = bound(SOCK_DGRAM, u.ip(), u.v1_tcp() ? r.v1_port.load() : u.v1_port(), &r.v1_port);
      // A configured port gets one try, since the next would ask for the same number. With port 0
      // the TCP socket is given up and both start afresh.
      if (r.udp_fd >= 0 || u.v1_port() != 0) break;
      close_fd(r.tcp_fd);
    }
    if (r.udp_fd < 0 || (u.v1_tcp() && r.tcp_fd < 0))
      say(r, std::string("cannot bind port ") + std::to_string(u.v1_port()) + ": " + std::strerror(errno));
    say(r, "SSC v1 on port " + std::to_string(r.v1_port.load()) + (u.v1_tcp() ? " (UDP and TCP)" : " (UDP)"));
  }
  if (u.v2()) {
    r.ctx = SSL_CTX_new(TLS_server_method());
    if (!r.ctx || SSL_CTX_use_certificate_chain_file(r.ctx, u.cert().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(r.ctx, u.key().c_str(), SSL_FILETYPE_PEM) != 1) {
      // The v1 sockets opened above stay in service, and close_rack() frees the context.
      say(r, "cannot load the certificate " + u.cert());
      return;
    }
    r.https_fd = bound(SOCK_STREAM, u.ip(), u.v2_port(), &r.v2_port);
    if (r.https_fd < 0) {
      say(r, std::string("cannot listen on HTTPS ") + std::to_string(u.v2_port()) + ": " + std::strerror(errno));
      return;
    }
    say(r, "SSC v2 on port " + std::to_string(r.v2_port.load()));
    // Started last, because accept_https() reads https_fd, and its connections read ctx, without a
    // lock.
    r.acceptor = std::thread([this, &r] {
      pthread_setname_np(pthread_self(), "sim-ssc-https");
      accept_https(r);
    });
  }
}

void SscModule::close_rack(Rack& r) {
  // The acceptor must be gone before https_fd is closed, or it could poll a number the system has
  // already given to something else. The join returns only once stop_ is set.
  if (r.acceptor.joinable()) r.acceptor.join();
  for (auto& p : r.peers) close_fd(p.fd);
  r.peers.clear();
  close_fd(r.udp_fd);
  close_fd(r.tcp_fd);
  close_fd(r.https_fd);
  if (r.ctx) SSL_CTX_free(r.ctx);
  r.ctx = nullptr;
}

void SscModule::start() {
  if (thread_.joinable()) return;
  // Cleared so that the module can be started again after a stop().
  stop_ = false;
  // Opened before the thread starts, so the port getters already hold the real numbers when
  // start() returns.
  for (auto& r : racks_) open_rack(*r);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-ssc");
    run();
  });
}

void SscModule::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& r : racks_) close_rack(*r);
  std::vector<std::thread> conns;
  {
    MutexLock hold(units_mu_);
    // Taken out under the lock but joined outside it: a connection thread needs units_mu_ for its
    // answer, and holding it during the join would deadlock. The acceptors were joined in
    // close_rack(), so no thread can be added after this swap.
    conns.swap(https_threads_);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
}

void SscModule::apply(const Event& e) {
  MutexLock hold(units_mu_);
  // Only queued here; run() applies it at the start of its next pass, with the time of that pass.
  pending_.push_back(e);
}

void SscModule::serve_udp(Rack& r, double t) {
  char buf[9000];
  // At most 64 datagrams are taken per pass, so one busy rack cannot hold up the others. The rest
  // wait in the socket for the next poll.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(r.udp_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    std::string note;
    std::optional<std::string> answer;
    bool silent = false;
    {
      // The lock covers the unit only; printing and sending happen after it is released.
      MutexLock hold(units_mu_);
      answer = r.unit.answer_v1(std::string(buf, static_cast<size_t>(n)), t, &note);
      silent = r.unit.silent(t);
    }
    // Printed once per rack, as the flag is not cleared again.
    if (silent && !r.told_silent) {
      r.told_silent = true;
      say(r, "silent: a request went unanswered");
    }
    if (note == "subscribed") {
      // The raw address bytes serve as the key. This works because the structure is zeroed for
      // each datagram, so its padding compares equal too.
      std::vector<unsigned char> key(reinterpret_cast<unsigned char*>(&from),
                                     reinterpret_cast<unsigned char*>(&from) + sizeof from);
      auto it = std::find_if(r.subscribers.begin(), r.subscribers.end(), [&](const auto& s) { return s.first == key; });
      if (it == r.subscribers.end()) {
        if (r.subscribers.size() >= SUBSCRIBERS_MAX) r.subscribers.erase(r.subscribers.begin());
        // Starting at t puts the first update one interval after the subscription, not right
        // behind the answer. An address already in the list keeps its place and its time.
        r.subscribers.emplace_back(key, t);
      }
    } else if (!note.empty()) {
      say(r, note);
    }
    if (answer) {
      const std::string out = *answer + "\r\n";
      ::sendto(r.udp_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

void SscModule::serve_tcp(Rack& r, TcpPeer& p, double t) {
  char buf[4096];
  const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
  // Zero bytes means the peer has closed. The entry only loses its descriptor here; run() erases
  // it after the event loop, whose indexes must stay valid until then.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    close_fd(p.fd);
    return;
  }
  if (n < 0) return;
  p.in.append(buf, static_cast<size_t>(n));
  size_t at;
  // TCP keeps no message borders: one read may hold several lines or part of one. Whole lines are
  // answered in order and the remainder waits in p.in.
  while ((at = p.in.find('\n')) != std::string::npos) {
    const std::string line = p.in.substr(0, at);
    p.in.erase(0, at + 1);
    std::string note;
    std::optional<std::string> answer;
    {
      MutexLock hold(units_mu_);
      answer = r.unit.answer_v1(line, t, &note);
    }
    // Subscribing over TCP adds nobody to the list, since updates are sent over UDP.
    if (!note.empty() && note != "subscribed") say(r, note);
    if (answer) {
      const std::string out = *answer + "\r\n";
      if (::send(p.fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) close_fd(p.fd);
    }
  }
  // Only an unfinished line is left at this point, so this drops a peer that keeps sending without
  // a line end.
  if (p.in.size() > BODY_MAX) close_fd(p.fd);
}

void SscModule::push_updates(Rack& r, double t) {
  if (r.udp_fd < 0 || r.subscribers.empty()) return;
  std::string update;
  {
    MutexLock hold(units_mu_);
    if (r.unit.silent(t)) return;
    // One text is built for all subscribers, so those due in the same pass see the same readings.
    update = r.unit.v1_update(t) + "\r\n";
  }
  for (auto& [addr, last] : r.subscribers) {
    // The poll in run() can wait 50 ms, so the true spacing is usually a little over 0.1 s.
    if (t - last < UPDATE_EVERY) continue;
    last = t;
    ::sendto(r.udp_fd, update.data(), update.size(), 0, reinterpret_cast<const sockaddr*>(addr.data()),
             static_cast<socklen_t>(addr.size()));
  }
}

void SscModule::run() {
  while (!stop_) {
    const double t = clock_.now();
    std::vector<Event> due;
    {
      MutexLock hold(units_mu_);
      // Takes the whole queue at once, so apply() can go on adding while these are handled. Events
      // of one pass share the same t.
      due.swap(pending_);
      for (const auto& e : due)
        for (auto& r : racks_)
          if (r->unit.id() == e.unit) r->unit.apply(e, t);
    }
    for (const auto& e : due)
      for (auto& r : racks_)
        if (r->unit.id() == e.unit) say(*r, e.kind);
    // Rebuilt on each pass because peers come and go. Entry i of what tells whose descriptor entry
    // i of fds is, so the two must grow together.
    std::vector<pollfd> fds;
    std::vector<std::pair<Rack*, int>> what;  // rack, peer index (-1 UDP, -2 TCP listener)
    for (auto& r : racks_) {
      if (r->udp_fd >= 0) fds.push_back({r->udp_fd, POLLIN, 0}), what.emplace_back(r.get(), -1);
      if (r->tcp_fd >= 0) fds.push_back({r->tcp_fd, POLLIN, 0}), what.emplace_back(r.get(), -2);
      for (size_t i = 0; i < r->peers.size(); ++i)
        fds.push_back({r->peers[i].fd, POLLIN, 0}), what.emplace_back(r.get(), static_cast<int>(i));
    }
    ::poll(fds.data(), fds.size(), 50);
    // Read again because the poll may have used up 50 ms since t was taken.
    const double now = clock_.now();
    for (size_t i = 0; i < fds.size(); ++i) {
      // Hang-ups and errors pass as well, so that the read in serve_tcp() notices them and closes
      // the peer.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Rack& r = *what[i].first;
      const int which = what[i].second;
      if (which == -1) {
        serve_udp(r, now);
      } else if (which == -2) {
        const int fd = ::accept4(r.tcp_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // This may move the peers in memory, which is harmless as what holds indexes and not
        // pointers. The new peer is first polled in the next pass.
        if (fd >= 0) r.peers.push_back({fd, {}});
      } else {
        serve_tcp(r, r.peers[static_cast<size_t>(which)], now);
      }
    }
    for (auto& r : racks_) {
      r->peers.erase(std::remove_if(r->peers.begin(), r->peers.end(), [](const TcpPeer& p) { return p.fd < 0; }),
                     r->peers.end());
      push_updates(*r, now);
    }
  }
}

void SscModule::accept_https(Rack& r) {
  while (!stop_) {
    pollfd p{r.https_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(r.https_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // stop() takes this list under the same lock. Finished threads stay in it until then.
    MutexLock hold(units_mu_);
    https_threads_.emplace_back([this, &r, fd] {
      pthread_setname_np(pthread_self(), "sim-ssc-conn");
      serve_https(r, fd);
    });
  }
}

// Serves one connection on its own thread: handshake, then request after request until the client
// closes, an error or limit is met, or stop_ is set. Each return closes the connection through the
// Tls destructor.
void SscModule::serve_https(Rack& r, int fd) {
  Tls tls;
  tls.fd = fd;
  // Makes SSL calls return with WANT_READ or WANT_WRITE where they would block, so that again()
  // can wait in short steps and see stop_.
  set_nonblocking(fd);
  if (r.unit.behaviour() == Behaviour::stall_tls) {
    // Takes the connection and never starts the handshake.
    char b[256];
    // Incoming bytes are read and thrown away; only the client's closing or stop_ ends the wait.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, b, sizeof b, 0) == 0) return;
    }
    return;
  }
  tls.ssl = SSL_new(r.ctx);
  SSL_set_fd(tls.ssl, fd);
  // After an SSL call that returned rc: waits (up to 100 ms) for what it wants and says
  // whether to call it again.
  auto again = [&](int rc) {
    // Must directly follow the failed call on the same thread, as OpenSSL judges by that thread's
    // error queue.
    const int err = SSL_get_error(tls.ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 100);
    return !stop_.load();
  };
  const double begin = clock_.now();
  // The whole handshake has 5 s, however often the client sends a little more.
  for (int rc; (rc = SSL_accept(tls.ssl)) != 1;)
    if (clock_.now() - begin > 5 || !again(rc)) return;
  // Lives across requests, because one read can bring the start of the next request along with
  // this one.
  std::string in;
  char buf[4096];
  while (!stop_) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (stop_ || in.size() > HEAD_MAX) return;
      const int n = SSL_read(tls.ssl, buf, sizeof buf);
      if (n > 0)
        in.append(buf, static_cast<size_t>(n));
      else if (!again(n))
        return;
    }
    const std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    // For "GET /api/device/state HTTP/1.1" the spaces are at 3 and 21, and the path is what lies
    // between.
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string method = head.substr(0, sp1), path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string auth;
    size_t length = 0;
    bool close_after = false;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      // pos stands on the CRLF in front of a header line, hence the 2 that is skipped. The last
      // line has no CRLF behind it, as head was cut before the blank line, and takes all that is
      // left.
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "authorization")
        auth = value;
      else if (name == "content-length")
        length = std::strtoul(value.c_str(), nullptr, 10);
      else if (name == "connection" && lower(value) == "close")
        close_after = true;
    }
    // Counts the header whether or not the unit then accepts it.
    if (!auth.empty()) ++r.with_auth;
    // An oversized body ends the connection without an HTTP answer.
    if (length > BODY_MAX) return;
    while (in.size() < length && !stop_) {
      const int n = SSL_read(tls.ssl, buf, sizeof buf);
      if (n > 0)
        in.append(buf, static_cast<size_t>(n));
      else if (!again(n))
        return;
    }
    // The body can be shorter than length if stop_ ended the loop above.
    const std::string body = in.substr(0, std::min(length, in.size()));
    in.erase(0, std::min(length, in.size()));
    HttpAnswer a;
    std::string note;
    const double t = clock_.now();
    {
      MutexLock hold(units_mu_);
      // A silent unit drops the connection without any HTTP reply.
      if (r.unit.silent(t)) return;
      a = r.unit.answer_v2(method, path, auth, t, &note, body);
    }
    if (a.status == 401) {
      // Each refusal is counted but only the first is printed, so a client that keeps retrying
      // does not fill the console.
      if (r.refused++ == 0) say(r, note);
    } else if (!note.empty()) {
      say(r, note);
    }
    auto write_all = [&](const std::string& bytes) {
      size_t done = 0;
      while (done < bytes.size() && !stop_) {
        // After a WANT result OpenSSL expects the same call again; done and bytes are unchanged
        // then, so it gets exactly that.
        const int n = SSL_write(tls.ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0)
          done += static_cast<size_t>(n);
        else if (!again(n))
          return false;
      }
      return done == bytes.size();
    };
    if (r.unit.behaviour() == Behaviour::flood && a.status == 200) {
      // Claims 100 MB and sends until the client gives up.
      const size_t total = 100u * 1024 * 1024;
      if (!write_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(total) +
                     "\r\n\r\n["))
        return;
      const std::string chunk(65536, ' ');
      // Starts at 1 for the bracket already sent. The rest is blanks, so the JSON array is never
      // closed.
      for (size_t sent = 1; sent < total && !stop_; sent += chunk.size())
        if (!write_all(chunk)) return;
      return;
    }
    // The exact length tells the client where the answer ends, which it needs when the connection
    // stays open.
    const std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                              (close_after ? "\r\nConnection: close" : "") + "\r\n\r\n" + a.body;
    // one_request: a host without keep-alive that closes without saying so.
    if (!write_all(reply) || close_after || r.unit.behaviour() == Behaviour::one_request) return;
  }
}

std::unique_ptr<Module> make_module(const RunOptions& opts) {
  return std::make_unique<SscModule>(opts);
}

}  // namespace tess::sim::sennheiser_ssc
