/*
 * Blocking HTTP/1.1 over IPv4 loopback sockets, plus helpers that find or open local ports. A
 * request is written out whole, then its response is cut from a byte buffer that belongs to the
 * connection, so bytes beyond one response wait there for the next read. Socket failures while
 * connecting or sending throw, while a missing response is an empty optional that request() turns
 * into an exception. The one-shot call builds a connection, uses it once and closes it on return.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace tess::testing {

// Lower-cases the asked name because read_response stores names that way. An absent header and an
// empty one both give "".
std::string Response::header(const std::string& name) const {
  std::string key = name;
  std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  auto it = headers.find(key);
  return it == headers.end() ? "" : it->second;
}

// Binds to source_ip before connecting, so the server sees that address as the peer. The source
// port stays 0, which lets the kernel choose one. A throwing constructor runs no destructor, so
// each failure after socket() closes the descriptor itself.
Connection::Connection(int port, const std::string& source_ip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd_);
    throw std::system_error(errno, std::generic_category(), "bind " + source_ip);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "connect");
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // write to a closed connection into an error here instead of a SIGPIPE that would end the test
    // program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
    done += static_cast<size_t>(n);
  }
}

namespace {

// Appends what arrives within the timeout; false on end of stream or time-out.
bool read_more(int fd, std::string& buf, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The timeout applies to each wait for more bytes, not to the whole response, so a slow but steady
// server can take longer in total.
std::optional<Response> Connection::read_response(bool head, int timeout_ms) {
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd_, buffered_, timeout_ms)) return std::nullopt;
  Response r;
  std::string head_text = buffered_.substr(0, end);
  // Drops the headers and the four bytes of the blank line; what remains is the start of the body
  // or of a later response.
  buffered_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  auto sp = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200.
  r.status = std::stoi(status_line.substr(sp + 1, 3));
  // Without any header line there is no line break in head_text, and pos starts at the end so the
  // loop is skipped.
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      // A value of nothing but spaces finds npos and is erased entirely.
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header keeps its last value.
      r.headers[name] = value;
    }
    pos = e + 2;
  }
  size_t length = 0;
  // A HEAD response may announce a length whose body is never sent, so waiting for it would only
  // time out. Without Content-Length the body is left empty.
  if (!head && r.headers.count("content-length")) length = std::stoul(r.headers["content-length"]);
  while (buffered_.size() < length)
    if (!read_more(fd_, buffered_, timeout_ms)) return std::nullopt;
  r.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return r;
}

Response Connection::request(const std::string& method, const std::string& target, const std::string& body,
                             const std::map<std::string, std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!headers.count("Host")) req += "Host: localhost\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST with no body still states a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send_raw(req);
  auto r = read_response(method == "HEAD");
  if (!r) throw std::runtime_error("no response to " + method + " " + target);
  return *r;
}

// Readable with zero bytes to read means end of stream. MSG_PEEK leaves a waiting byte in place
// for read_response, and such a byte makes the answer false.
bool Connection::closed_by_peer(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Response fetch(int port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers, const std::string& source_ip) {
  Connection c(port, source_ip);
  return c.request(method, target, body, headers);
}

// Binding to port 0 lets the kernel pick, and getsockname() then tells which port it was. The
// caller owns the returned descriptor; *port is written only on success.
int listen_loopback(int* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

namespace {

// The low end of the kernel's range for the local ports of outgoing connections.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  // An unreadable file or a low end of 12000 or less gives 32768, so free_port always has a range
  // of over 2000 ports above 10000.
  return in >> lo && lo > 12000 ? lo : 32768;
}

bool bindable_anywhere(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Binding the wildcard address also fails when the port is in use on just one local address.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  // Taken below the ephemeral range: a port the kernel hands out (bind to 0) can become the
  // local port of some test's outgoing connection before the server binds it, and floods of
  // connections in parallel tests made that common.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int lo = 10000, hi = ephemeral_low();
  for (int i = 0; i < 200; ++i) {
    // With a low end of 32768 this draws from 10000 to 32767.
    const int port = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo));
    if (bindable_anywhere(port)) return port;
  }
  // After 200 misses the kernel picks a port instead; the result is 0 if that fails too.
  int port = 0;
  int fd = listen_loopback(&port, 1);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tess::testing
