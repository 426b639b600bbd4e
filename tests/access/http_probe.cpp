#include "tests/access/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tess::test {

int connect_from(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in src{};
  // The port stays zero, so bind fixes only the address and the system picks a free port.
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    throw std::runtime_error("connect from " + from + ": " + std::strerror(errno));
  }
  return fd;
}

namespace {

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    done += static_cast<size_t>(n);
  }
}

// Appends what arrives within timeout_ms; false at end of stream or time-out.
bool read_more(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a plain char above 127 must go
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string url_encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += {'%', digits[c >> 4], digits[c & 15]};
  }
  return out;
}

Reply http(int port, const std::string& method, const std::string& target, const Call& call) {
  int fd = connect_from(port, call.from);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  std::string host = call.host.value_or("127.0.0.1:" + std::to_string(port));
  if (!host.empty()) req += "Host: " + host + "\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  // Asking the server to close lets end of stream mark the end of the reply, so no body length has
  // to be worked out.
  req += "Content-Length: " + std::to_string(call.body.size()) + "\r\nConnection: close\r\n\r\n" + call.body;
  std::string raw;
  try {
    send_all(fd, req);
    // The 10 seconds apply to each wait, not to the whole reply; after a time-out, whatever has
    // arrived is parsed.
    while (read_more(fd, raw, 10000)) {
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
    throw std::runtime_error("no HTTP reply to " + method + " " + target);
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
  r.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    // For the last header this finds the first half of the blank line, so next equals end and the
    // following step ends the loop.
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
    }
    line = next + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// If connecting throws, the destructor won't run; connect_from has already closed the socket by
// then.
RawConn::RawConn(int port, const std::string& from) : fd_(connect_from(port, from)) {}
RawConn::~RawConn() { ::close(fd_); }
void RawConn::send(const std::string& bytes) { send_all(fd_, bytes); }

std::string RawConn::read_until(const std::string& marker, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The whole buffer is searched before each read, so a marker split across reads is found, and
  // one received earlier returns at once. The deadline is fixed at entry, so trickling bytes can't
  // extend it. On time-out the text comes back without the marker, so callers must look for it.
  while (seen_.find(marker) == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0 || !read_more(fd_, seen_, left)) break;
  }
  return seen_;
}

bool RawConn::closed_within(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error such as a reset counts as closed too, not just an orderly end of stream.
    if (n <= 0) return true;
    seen_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tess::test
