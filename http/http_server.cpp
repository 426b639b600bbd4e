#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <thread>

#include "core/debug_log.h"
#include "core/log_text.h"

namespace tess::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::string Request::q(const std::string& name, const std::string& fallback) const {
  auto it = query_.find(name);
  return it == query_.end() ? fallback : it->second;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (boost::beast::iequals(k, name)) return v;
  return {};
}

bool Request::is_loopback() const {
  return is_loopback_address(client_ip_);
}

void Request::send_json(const Json& value, int code, const Headers& extra) {
  send(to_json_text(value), "application/json", code, extra);
}

void Request::add_common_header(std::string name, std::string value) {
  common_.emplace_back(std::move(name), std::move(value));
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int MAX_IOV = 64;

// A socket as a Beast sync stream whose every read and write waits at most the timeout.
// While a request head is awaited, reads also stop at the head's deadline: the idle time
// until its first byte, then a fixed time for the whole head, so a client trickling one
// byte at a time cannot hold the connection.
class TimedSocket final : public Connection {
 public:
  explicit TimedSocket(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // started: bytes of the head are already buffered (a pipelined request).
  void begin_head(bool started, int idle_ms, int head_ms) {
    head_ms_ = head_ms;
    awaiting_first_ = !started;
    deadline_ = Clock::now() + std::chrono::milliseconds(started ? head_ms : idle_ms);
    in_head_ = true;
  }
  void end_head() { in_head_ = false; }
  // A body (or the drain of one) must be complete this long from now, however it trickles.
  void begin_body(long long ms) {
    awaiting_first_ = false;
    deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    in_head_ = true;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return recv_into(static_cast<char*>(b.data()), b.size(), REQUEST_TIMEOUT_MS, ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    // The whole sequence in one send: a send per piece costs a wake-up and a segment each.
    iovec iov[MAX_IOV];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < MAX_IOV; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() != 0) iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (n == 0) {
      ec = {};
      return 0;
    }
    return send_from(iov, n, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  void write_all(std::string_view bytes) override {
    write_all({boost::asio::const_buffer(bytes.data(), bytes.size())});
  }
  void write_all(std::vector<boost::asio::const_buffer> bufs) {
    size_t i = 0;
    while (true) {
      while (i < bufs.size() && bufs[i].size() == 0) ++i;
      if (i == bufs.size()) return;
      error_code ec;
      size_t sent = write_some(std::span(bufs).subspan(i), ec);
      if (ec) throw boost::system::system_error(ec);
      for (; sent > 0; ++i) {
        if (sent < bufs[i].size()) {
          bufs[i] += sent;
          break;
        }
        sent -= bufs[i].size();
      }
    }
  }
  // Bytes read ahead of a taken-over stream: served before the socket.
  void hand_over(std::string_view bytes) { pending_.append(bytes); }

  size_t read_some(char* out, size_t n, int timeout_ms) override {
    if (!pending_.empty()) {
      const size_t k = std::min(n, pending_.size());
      std::memcpy(out, pending_.data(), k);
      pending_.erase(0, k);
      return k;
    }
    error_code ec;
    size_t got = recv_into(out, n, timeout_ms, ec);
    if (ec == boost::beast::http::error::end_of_stream) return 0;
    if (ec) throw boost::system::system_error(ec);
    return got;
  }
  bool wait_readable(int timeout_ms) override {
    if (!pending_.empty()) return true;
    error_code ec;
    return wait(POLLIN, timeout_ms, ec) || ec != boost::asio::error::timed_out;
  }

 private:
  bool wait(short events, int timeout_ms, error_code& ec) {
    pollfd p{fd_, events, 0};
    while (true) {
      int r = ::poll(&p, 1, timeout_ms);
      if (r > 0) return true;
      if (r == 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }
  size_t recv_into(char* out, size_t n, int timeout_ms, error_code& ec) {
    if (in_head_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, left));
    }
    if (!wait(POLLIN, timeout_ms, ec)) return 0;
    while (true) {
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r > 0) {
        ec = {};
        if (in_head_ && awaiting_first_) {
          awaiting_first_ = false;
          deadline_ = Clock::now() + std::chrono::milliseconds(head_ms_);
        }
        return static_cast<size_t>(r);
      }
      if (r == 0) {
        ec = bhttp::error::end_of_stream;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  // Tries at once and waits for room only when the socket has none: a reply nearly always fits.
  size_t send_from(iovec* iov, int n, error_code& ec) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    while (true) {
      ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        ec = {};
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait(POLLOUT, REQUEST_TIMEOUT_MS, ec)) return 0;
    }
  }

  int fd_;
  std::string pending_;
  bool in_head_ = false;
  bool awaiting_first_ = false;
  int head_ms_ = 0;
  Clock::time_point deadline_{};
};

const char* GUARD_BODY = "{\"ok\": 0, \"error\": \"internal error - see Help > Report a problem\"}";
constexpr size_t HEADER_LIMIT = 16 * 1024;
// An unread body up to this size is drained to keep the connection; a larger one closes it.
constexpr size_t DRAIN_LIMIT = 64 * 1024;
// A drain is for a client that sent what nobody asked for: it gets little time.
constexpr int DRAIN_BASE_MS = 2000;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

class BeastRequest final : public Request {
 public:
  BeastRequest(TimedSocket& sock, boost::beast::flat_buffer& buf, HeaderParser& parser, const std::string& ip,
               const ServerLimits& limits)
      : sock_(sock), buf_(buf), parser_(parser), limits_(limits) {
    const auto& msg = parser.get();
    method_ = std::string(msg.method_string());
    target_ = std::string(msg.target());
    path_ = target_.substr(0, target_.find('?'));
    query_ = parse_query(target_);
    client_ip_ = ip;
    set_local_endpoint(sock.fd());
    for (const auto& f : msg) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    chunked_ = msg.chunked();
    if (parser.content_length()) length_ = static_cast<size_t>(*parser.content_length());
    if (length_ == 0 && !chunked_) body_done_ = true;
    expect_continue_ = version_ >= 11 && boost::beast::iequals(msg[bhttp::field::expect], "100-continue");
  }

  size_t content_length() const override { return length_; }

  std::optional<std::string> read_body(size_t limit) override {
    if (body_done_) return body_.value_or(std::string());
    if (chunked_ || length_ > limit) {
      close_after_reply();
      return std::nullopt;
    }
    // Only a route that takes the body asks for it, and only after the request gate passed,
    // so a refused caller is never invited to send.
    if (expect_continue_ && !continued_) {
      continued_ = true;
      sock_.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    body_ = read_rest(limit);
    return body_;
  }

  void send(std::string_view body, std::string_view ctype, int code, const Headers& extra) override {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(code), version_};
    res.set(bhttp::field::content_type, ctype);
    res.set(bhttp::field::content_length, std::to_string(body.size()));
    res.set(bhttp::field::cache_control, "no-store");
    write_reply(res, extra, is_head() ? std::string_view() : body);
  }

  void status(int code, const Headers& extra) override {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(code), version_};
    res.set(bhttp::field::content_length, "0");
    write_reply(res, extra, {});
  }

  Connection& take_over() override {
    began_ = true;
    close_after_reply();
    // A client may send its first frames right behind the head; the parser has read them.
    const auto ahead = buf_.data();
    sock_.hand_over(std::string_view(static_cast<const char*>(ahead.data()), ahead.size()));
    buf_.consume(buf_.size());
    return sock_;
  }

  // After the route: finish the body so the next request parses, or give up the connection.
  bool finish() {
    if (closing() || !keep_alive_ || body_withheld()) return false;
    if (!body_done_) {
      if (chunked_ || length_ > DRAIN_LIMIT) return false;
      try {
        read_rest(DRAIN_LIMIT, DRAIN_BASE_MS);
      } catch (...) {
        return false;
      }
    }
    return true;
  }

 private:
  void set_local_endpoint(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (sa.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      local_port_ = ntohs(v4->sin_port);
    } else if (sa.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      local_port_ = ntohs(v6->sin6_port);
    }
    local_ip_ = text;
  }

  // The client waits for "100 Continue" before sending a body nobody asked for: the stream
  // cannot be drained, so the connection ends after the reply.
  bool body_withheld() const { return expect_continue_ && !continued_ && !body_done_; }

  bool read_body_pieces(size_t limit, const std::function<void(std::string_view)>& sink) override {
    if (body_done_) {
      if (body_) sink(*body_);
      return true;
    }
    if (chunked_ || length_ > limit) {
      close_after_reply();
      return false;
    }
    if (expect_continue_ && !continued_) {
      continued_ = true;
      sock_.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    bhttp::request_parser<bhttp::buffer_body> body_parser{std::move(parser_)};
    body_parser.body_limit(limit);
    body_done_ = true;
    BodyDeadline deadline(sock_, body_ms(limits_.body_base_ms));
    std::vector<char> piece(64 * 1024);
    while (!body_parser.is_done()) {
      body_parser.get().body().data = piece.data();
      body_parser.get().body().size = piece.size();
      error_code ec;
      bhttp::read(sock_, buf_, body_parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        close_after_reply();
        throw boost::system::system_error(ec);
      }
      sink(std::string_view(piece.data(), piece.size() - body_parser.get().body().size));
    }
    return true;
  }

  // The slowest a body may come: a base time plus its length at the floor rate.
  long long body_ms(int base_ms) const {
    const long long rate = std::max(1, limits_.body_floor_bps);
    return base_ms + static_cast<long long>(length_) * 1000 / rate;
  }
  struct BodyDeadline {
    BodyDeadline(TimedSocket& s, long long ms) : sock(s) { sock.begin_body(ms); }
    ~BodyDeadline() { sock.end_head(); }
    TimedSocket& sock;
  };

  std::string read_rest(size_t limit, int base_ms = -1) {
    bhttp::request_parser<bhttp::string_body> body_parser{std::move(parser_)};
    body_parser.body_limit(limit);
    error_code ec;
    {
      BodyDeadline deadline(sock_, body_ms(base_ms < 0 ? limits_.body_base_ms : base_ms));
      bhttp::read(sock_, buf_, body_parser, ec);
    }
    body_done_ = true;
    if (ec) {
      close_after_reply();
      throw boost::system::system_error(ec);
    }
    return std::move(body_parser.get().body());
  }

  void write_reply(bhttp::response<bhttp::empty_body>& res, const Headers& extra, std::string_view body) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "SAMEORIGIN");
    for (const auto& [k, v] : common_) res.set(k, v);
    for (const auto& [k, v] : extra) res.set(k, v);
    res.keep_alive(keep_alive_ && !closing() && !body_withheld());
    began_ = true;
    // Head and body leave in one send: apart, a small reply costs two wake-ups and segments.
    bhttp::fields::writer head{res.base(), res.version(), res.result_int()};
    const auto head_bufs = head.get();
    std::vector<boost::asio::const_buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(head_bufs); it != boost::asio::buffer_sequence_end(head_bufs);
         ++it)
      out.emplace_back(*it);
    out.emplace_back(body.data(), body.size());
    sock_.write_all(std::move(out));
  }

  TimedSocket& sock_;
  boost::beast::flat_buffer& buf_;
  HeaderParser& parser_;
  const ServerLimits& limits_;
  std::optional<std::string> body_;
  size_t length_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool body_done_ = false;
  bool expect_continue_ = false;
  bool continued_ = false;
};

bool quiet_socket_error(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == boost::asio::error::timed_out ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe ||
         ec == boost::asio::error::connection_aborted;
}

void send_raw(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void run_guarded(const Handler& route, Request& req) {
  try {
    route(req);
  } catch (const boost::system::system_error& e) {
    if (quiet_socket_error(e.code())) throw;
    dbg(req.path());
    std::cerr << "route " << log_safe(req.path()) << " failed: " << log_safe(e.what()) << std::endl;
    if (!req.began()) req.send(GUARD_BODY, "application/json", 500);
  } catch (const std::exception& e) {
    dbg(req.path());
    std::cerr << "route " << log_safe(req.path()) << " failed: " << log_safe(e.what()) << std::endl;
    if (!req.began()) req.send(GUARD_BODY, "application/json", 500);
  } catch (...) {
    dbg(req.path());
    std::cerr << "route " << log_safe(req.path()) << " failed" << std::endl;
    if (!req.began()) req.send(GUARD_BODY, "application/json", 500);
  }
}

bool header_has_token(const Request& req, std::string_view name, std::string_view token) {
  return boost::beast::iequals(req.header(name), token);
}

}  // namespace

namespace {
std::atomic<long long> POST_GENERATION{0};
}  // namespace

long long post_generation() {
  return POST_GENERATION.load();
}

namespace {
long open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max() : static_cast<long>(lim.rlim_cur);
}
}  // namespace

long raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return open_file_limit();
}

int loopback_cap(long open_files) {
  // Left over for everything that is not a connection: database and journal, gear sockets,
  // photo and settings files, pipes of helper programs.
  constexpr long RESERVE = 256;
  const long room = open_files - CONN_MAX_TOTAL - RESERVE;
  return static_cast<int>(std::clamp<long>(room, 16, CONN_MAX_LOOPBACK));
}

HttpServer::HttpServer(const RouteTable& routes, RequestGate gate, KnownCaller known)
    : routes_(routes), gate_(std::move(gate)), known_(std::move(known)) {
  limits_.loopback_max = loopback_cap(open_file_limit());
}

HttpServer::~HttpServer() {
  close_socket();
  if (!close_connections(CLOSE_WAIT_S)) {
    // A thread stuck inside a route would later run on freed memory: stop loudly instead of
    // hanging for ever or going on unsafely.
    std::fprintf(stderr, "[http] a connection thread did not end within %.0f s; stopping\n", CLOSE_WAIT_S);
    std::abort();
  }
}

bool HttpServer::close_connections(double max_s) {
  MutexLock hold(conn_mutex_);
  for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  return all_closed_cv_.wait_for(conn_mutex_, std::chrono::duration<double>(max_s),
                                 [this]() REQUIRES(conn_mutex_) { return live_fds_.empty(); });
}

void HttpServer::bind_and_listen(int port, const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category());
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
}

namespace {
// Evictions not yet closed by their threads; caps are overshot by at most this many.
constexpr int EVICT_SLACK = 32;
}  // namespace

bool HttpServer::admit(int fd, const std::string& ip) {
  const bool loop = is_loopback_address(ip);
  MutexLock hold(conn_mutex_);
  if (loop) {
    if (loopback_open_.load() >= limits_.loopback_max && !evict_stranger(ip, true)) return false;
    ++loopback_open_;
    ++loopback_strangers_;
  } else {
    int& mine = per_ip_[ip];
    if (mine >= CONN_MAX_PER_IP || (total_ >= CONN_MAX_TOTAL && !evict_stranger(ip, false))) {
      if (mine == 0) per_ip_.erase(ip);
      return false;
    }
    ++total_;
    ++mine;
    ++lan_strangers_;
  }
  strangers_[fd] = Stranger{ip, next_seq_++};
  return true;
}

// Makes room for a newcomer by ending the oldest stranger's connection of the address that
// holds the most, when that is more than the newcomer's own address holds (fair share). On
// loopback, one address, the oldest stranger goes: a flood cannot keep a new page out.
bool HttpServer::evict_stranger(const std::string& ip, bool loopback) {
  if (evicting_ >= EVICT_SLACK) return false;
  std::map<std::string, int> held;
  for (const auto& [fd, s] : strangers_)
    if (!evicted_.count(fd) && is_loopback_address(s.ip) == loopback) ++held[s.ip];
  std::string heavy;
  int most = 0;
  for (const auto& [addr, n] : held)
    if (n > most) most = n, heavy = addr;
  if (most == 0) return false;
  if (!loopback && (heavy == ip || most <= held[ip] + 1)) return false;
  int victim = -1;
  unsigned long long oldest = ~0ULL;
  for (const auto& [fd, s] : strangers_)
    if (s.ip == heavy && !evicted_.count(fd) && s.seq < oldest) oldest = s.seq, victim = fd;
  if (victim < 0) return false;
  ::shutdown(victim, SHUT_RDWR);
  evicted_.insert(victim);
  ++evicting_;
  return true;
}

void HttpServer::promote(int fd) {
  MutexLock hold(conn_mutex_);
  auto it = strangers_.find(fd);
  if (it == strangers_.end() || evicted_.count(fd)) return;
  if (is_loopback_address(it->second.ip))
    --loopback_strangers_;
  else
    --lan_strangers_;
  strangers_.erase(it);
}

bool HttpServer::under_pressure() {
  MutexLock hold(conn_mutex_);
  return 2 * lan_strangers_ >= CONN_MAX_TOTAL || 2 * loopback_strangers_ >= limits_.loopback_max;
}

int HttpServer::open_lan_connections() {
  MutexLock hold(conn_mutex_);
  return total_;
}

void HttpServer::serve_forever() {
  {
    std::lock_guard hold(serve_mutex_);
    serving_ = true;
  }
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off rather than spin; live connections free some.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (errno == EINVAL || errno == EBADF) break;
      continue;
    }
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::string ip = text;
    if (!admit(fd, ip)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      MutexLock hold(conn_mutex_);
      live_fds_.insert(fd);
    }
    try {
      std::thread([this, fd, ip] { serve_connection(fd, ip); }).detach();
    } catch (...) {
      dbg("connection thread");
      forget(fd, ip);
    }
  }
  {
    std::lock_guard hold(serve_mutex_);
    serving_ = false;
  }
  serve_done_cv_.notify_all();
}

void HttpServer::shutdown() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  std::unique_lock hold(serve_mutex_);
  serve_done_cv_.wait(hold, [this] { return !serving_; });
}

void HttpServer::close_socket() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpServer::serve_connection(int fd, std::string ip) {
  pthread_setname_np(pthread_self(), "http-conn");
  TimedSocket sock(fd);
  boost::beast::flat_buffer buf;
  bool known = false;
  try {
    while (true) {
      HeaderParser parser;
      parser.header_limit(HEADER_LIMIT);
      parser.body_limit(boost::none);
      error_code ec;
      int idle_ms = limits_.idle_ms, head_ms = limits_.head_deadline_ms;
      if (!known && under_pressure()) {
        idle_ms = std::min(idle_ms, limits_.pressure_head_ms);
        head_ms = std::min(head_ms, limits_.pressure_head_ms);
      }
      sock.begin_head(buf.size() > 0, idle_ms, head_ms);
      bhttp::read_header(sock, buf, parser, ec);
      sock.end_head();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          send_raw(fd,
                   "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (!quiet_socket_error(ec) && ec != bhttp::error::partial_message) {
          send_raw(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        break;
      }
      if (parser.get().count(bhttp::field::host) > 1) {
        // Two Hosts would let the Host rule judge one and a proxy route by the other.
        send_raw(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      BeastRequest req(sock, buf, parser, ip, limits_);
      if (!known && (!known_ || known_(req))) {
        known = true;
        promote(fd);
      }
      const std::string& m = req.method();
      if (m != "GET" && m != "HEAD" && m != "POST") {
        req.close_after_reply();
        static_cast<Request&>(req).status(501);
        break;
      }
      if (gate_ && !gate_(req)) {
        if (!req.finish()) break;
        continue;
      }
      const Handler* route = nullptr;
      if (m == "POST") {
        ++POST_GENERATION;
        route = routes_.find_post(req.path());
      } else {
        if (m == "GET" && header_has_token(req, "Upgrade", "websocket")) route = routes_.find_upgrade(req.path());
        if (!route) route = routes_.find_get(req.path());
      }
      if (route)
        run_guarded(*route, req);
      else
        static_cast<Request&>(req).status(404);
      if (!req.finish()) break;
    }
  } catch (const boost::system::system_error& e) {
    if (!quiet_socket_error(e.code())) dbg("connection");
  } catch (...) {
    dbg("connection");
  }
  forget(fd, ip);
}

namespace {

// Closing with request bytes still unread makes the kernel reset the connection, and a reset
// can destroy the reply still on its way (a refused upload would read as a network error).
// So: stop writing, take what the client still sends for a moment, then close.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  size_t taken = 0;
  char sink[65536];
  while (taken < (8u << 20)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void HttpServer::forget(int fd, const std::string& ip) {
  linger_close(fd);
  {
    // Untracked before it is closed, so a reused descriptor number is never confused with it.
    MutexLock hold(conn_mutex_);
    live_fds_.erase(fd);
    if (evicted_.erase(fd)) --evicting_;
    if (strangers_.erase(fd)) --(is_loopback_address(ip) ? loopback_strangers_ : lan_strangers_);
    if (is_loopback_address(ip)) {
      --loopback_open_;
    } else {
      --total_;
      auto it = per_ip_.find(ip);
      if (it != per_ip_.end()) {
        if (it->second <= 1)
          per_ip_.erase(it);
        else
          --it->second;
      }
    }
    if (live_fds_.empty()) all_closed_cv_.notify_all();
  }
  ::close(fd);
}

}  // namespace tess::http
