/*
 * Owns one UDP descriptor from construction to destruction and moves whole datagrams through it,
 * either to a named address or to a connected peer. Receiving polls first and then reads without
 * blocking, and reports the outcome as a Recv value instead of throwing on a socket error.
 * receive_loop builds on that: it turns those values into going on, pausing or ending, and
 * shutdown on another thread is what makes it see closed.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/debug_log.h"

namespace tess::platform {

UdpSocket::UdpSocket(const std::string& ip, int port, bool reuse_port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "udp socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // An empty ip skips the parse and keeps INADDR_ANY. The destructor does not run when a
  // constructor throws, so both failure paths from here close the descriptor themselves.
  if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    ::close(fd_);
    throw std::system_error(EINVAL, std::generic_category(), "bad address");
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "bind");
  }
  // With port 0 the system picks a free port at bind; reading the address back gives port_ the
  // real number.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
}

namespace {
// A dotted IPv4 address and port; false (errno EINVAL) for anything else.
bool peer_address(const std::string& ip, int port, sockaddr_in& to) {
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) == 1) return true;
  errno = EINVAL;
  return false;
}
}  // namespace

bool UdpSocket::send_to(const std::string& ip, int port, std::string_view bytes) {
  sockaddr_in to;
  if (!peer_address(ip, port, to)) return false;
  // A datagram is sent whole or not at all, so any other count is a failure. An empty one succeeds
  // with 0 == 0.
  return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

bool UdpSocket::connect(const std::string& ip, int port) {
  sockaddr_in to;
  if (!peer_address(ip, port, to)) return false;
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

bool UdpSocket::send(std::string_view bytes, bool wait) {
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  return ::send(fd_, bytes.data(), bytes.size(), flags) == static_cast<ssize_t>(bytes.size());
}

bool UdpSocket::allow_broadcast() {
  const int on = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

std::string UdpSocket::local_ip() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

UdpSocket::Recv UdpSocket::recv_from(std::string& out, std::string& from, size_t cap, double timeout_s,
                                     int* from_port) {
  pollfd p{fd_, POLLIN, 0};
  // Cuts to whole milliseconds: 0.5 s waits 500 ms, while 0.0005 s becomes 0 and only looks at the
  // queue.
  const int r = ::poll(&p, 1, static_cast<int>(timeout_s * 1000));
  if (r == 0) return Recv::timeout;
  // A signal counts as a timeout, so receive_loop gets back to its go_on check instead of pausing
  // as for an error.
  if (r < 0) return errno == EINTR ? Recv::timeout : Recv::error;
  out.resize(cap);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_TRUNC: a datagram longer than cap is cut, and the rest of it dropped with it.
  const ssize_t n = ::recvfrom(fd_, out.data(), cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) {
    out.clear();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Recv::timeout;
    return Recv::error;
  }
  // An empty datagram also gives n == 0. Only together with a hang-up or error flag from poll does
  // it mean the socket was shut down; otherwise it is returned as data with an empty out.
  if (n == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    out.clear();
    return Recv::closed;
  }
  out.resize(static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  from = text;
  if (from_port) *from_port = ntohs(sa.sin_port);
  return Recv::data;
}

// Both texts must be dotted IPv4 addresses, so an empty iface is refused here too.
bool UdpSocket::join(const std::string& group, const std::string& iface) {
  ip_mreq m{};
  if (inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1 ||
      inet_pton(AF_INET, iface.c_str(), &m.imr_interface) != 1)
    return false;
  return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

void UdpSocket::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

// go_on is asked before each receive, so on a quiet socket a stop is noticed within about 0.5 s.
// It is called outside the try, so an exception from it leaves the loop. The bytes given to
// on_datagram point into buf, which the next receive overwrites; a callback that keeps them must
// copy them.
void receive_loop(UdpSocket& sock, size_t cap, const std::function<bool()>& go_on,
                  const std::function<void(const std::string& from, std::string_view bytes)>& on_datagram,
                  const char* note) {
  std::string buf, from;
  while (go_on()) {
    try {
      const auto got = sock.recv_from(buf, from, cap, 0.5);
      if (got == UdpSocket::Recv::closed) return;
      if (got == UdpSocket::Recv::error) {
        // Keeps a socket that fails at once each time from spinning the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (got == UdpSocket::Recv::data) on_datagram(from, buf);
    } catch (...) {
      dbg(note);
    }
  }
}

}  // namespace tess::platform
