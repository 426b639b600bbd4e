/*
 * Gives the network analyser driver a TCP connection on which no connect, send or read waits past
 * its deadline. The socket is non-blocking, and poll() does the waiting with the time left.
 * Failures surface as NetError with a short kind. shut() can end the traffic from another thread,
 * while the descriptor itself is closed only by the destructor.
 */
#include "spectrum/drivers/tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tess::spectrum {
namespace {

std::string kind_of(int err) {
  switch (err) {
    case ETIMEDOUT:
      return "timeout";
    case ECONNREFUSED:
      return "refused";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "unreachable";
    case ECONNRESET:
    case EPIPE:
      return "connection lost";
    default:
      return "network error";
  }
}

using clock = std::chrono::steady_clock;

clock::time_point after(double seconds) {
  return clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

int left_ms(clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  // Never negative, because poll() would take that as waiting for ever; the cap keeps long times
  // within an int.
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

TcpLink::TcpLink(const std::string& host, int port, double connect_timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || !res) throw NetError("bad address", gai_strerror(rc));
  // One deadline covers all the addresses together; the name lookup above is outside it.
  const auto deadline = after(connect_timeout_s);
  int last = ETIMEDOUT;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally ends up here. Writability only says that the attempt is
    // over; SO_ERROR says whether it worked, and its code goes into errno for last.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, left_ms(deadline));
      if (rc == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err ? (errno = err, -1) : 0;
      } else {
        errno = ETIMEDOUT;
        rc = -1;
      }
    }
    if (rc == 0) {
      int one = 1;
      // Sends short commands at once instead of holding them back to be merged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    last = errno;
    ::close(fd);
  }
  freeaddrinfo(res);
  if (fd_ < 0) throw NetError(kind_of(last), std::strerror(last));
}

TcpLink::~TcpLink() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpLink::shut() {
  // Shuts down without closing, which wakes a thread waiting in poll() and keeps the descriptor
  // number from being reused under it.
  if (!shut_.exchange(true) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpLink::send_all(std::string_view bytes, double timeout_s) {
  const auto deadline = after(timeout_s);
  size_t done = 0;
  while (done < bytes.size()) {
    if (shut_) throw NetError("closed", "connection closed");
    // With MSG_NOSIGNAL a lost connection returns EPIPE, reported as "connection lost", instead of
    // raising a signal that could end the process. It may take only part of the bytes, so done
    // marks where to go on.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, left_ms(deadline)) <= 0) throw NetError("timeout", "send timed out");
      continue;
    }
    throw NetError(kind_of(errno), std::strerror(errno));
  }
}

std::string TcpLink::read_line(double timeout_s, size_t limit) {
  const auto deadline = after(timeout_s);
  std::string got;
  char buf[8192];
  // A reply may arrive in pieces: "-1,-2" is kept and reading goes on until a piece ends in a
  // newline. The deadline covers the whole line, not each piece.
  while (got.empty() || got.back() != '\n') {
    if (shut_) throw NetError("closed", "analyzer closed the connection");
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, left_ms(deadline));
    if (rc == 0) throw NetError("timeout", "no reply in time");
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw NetError(kind_of(errno), std::strerror(errno));
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) throw NetError("closed", "analyzer closed the connection");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw NetError(kind_of(errno), std::strerror(errno));
    }
    got.append(buf, static_cast<size_t>(n));
    // Stops a peer that never ends its line from filling memory.
    if (got.size() > limit) throw NetError("too long", "reply too long");
  }
  return got;
}

}  // namespace tess::spectrum
