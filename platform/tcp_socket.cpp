/*
 * Runs one IPv4 stream connection on a non-blocking descriptor, so the waiting is done in poll
 * under a time limit. The object owns the descriptor in fd_, and -1 means it has none; moving,
 * closing, sending and receiving all go by that. No lock guards fd_, so a reader on another thread
 * has to be woken with shutdown and be gone before close runs.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace tess::platform {
namespace {

// Rounds up so that a short wait does not become none: 0.0004 s gives 1 ms, not 0. Zero, negative
// and NaN all fail the test and give 0.
int poll_ms(double s) {
  if (!(s > 0)) return 0;
  return static_cast<int>(std::ceil(s * 1000.0));
}

}  // namespace

TcpSocket::~TcpSocket() {
  close();
}

TcpSocket::TcpSocket(TcpSocket&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TcpSocket TcpSocket::connect(const std::string& ip, int port, double timeout_s) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "bad address " + ip);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Owns fd from here on, so each throw below closes it.
  TcpSocket s(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw std::system_error(errno, std::generic_category(), "connect " + ip);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, poll_ms(timeout_s));
    while (r < 0 && errno == EINTR);
    if (r == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "connect " + ip);
    if (r < 0) throw std::system_error(errno, std::generic_category(), "connect " + ip);
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw std::system_error(err, std::generic_category(), "connect " + ip);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool TcpSocket::send_all(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  // The system may take part of the data: if 600 of 1000 bytes go out, the next send starts at
  // offset 600.
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A unit that stops reading gets 2 s before the write counts as failed.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 2000) > 0) continue;
    }
    return false;
  }
  return true;
}

TcpSocket::Read TcpSocket::recv_some(std::string& out, size_t cap, double timeout_s) {
  out.clear();
  if (fd_ < 0) return Read::error;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, poll_ms(timeout_s));
  while (r < 0 && errno == EINTR);
  if (r == 0) return Read::timeout;
  if (r < 0) return Read::error;
  // recv writes straight into the string, which is then cut to the n bytes received. cap must be
  // above 0, because a count of 0 is taken as the peer's close.
  out.resize(cap);
  ssize_t n;
  do n = ::recv(fd_, out.data(), cap, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.clear();
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::timeout : Read::error;
  }
  out.resize(static_cast<size_t>(n));
  return n == 0 ? Read::closed : Read::data;
}

void TcpSocket::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tess::platform
