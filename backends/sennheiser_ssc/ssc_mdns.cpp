// The mDNS browse: the one part of the backend that sends to a multicast group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "backends/sennheiser_ssc/sennheiser_client.h"

namespace tess::backends::sennheiser_ssc {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SennheiserClient::_mdns_browse() {
  Fd send_sock, group_sock;
  send_sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (send_sock.fd < 0) return;
  const unsigned char ttl = 2;
  setsockopt(send_sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  group_sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (group_sock.fd >= 0) {
    const int one = 1;
    setsockopt(group_sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(group_sock.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(MDNS_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq mreq{};
    inet_pton(AF_INET, MDNS_GROUP, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::bind(group_sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(group_sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      ::close(group_sock.fd);
      group_sock.fd = -1;  // only the send socket listens
    }
  }

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(MDNS_PORT);
  inet_pton(AF_INET, MDNS_GROUP, &group.sin_addr);
  for (const auto& service : SERVICES) {
    const std::string q = mdns_query(service);
    ::sendto(send_sock.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(opts_.timings.mdns_listen);
  std::string buf(MDNS_DATAGRAM_MAX, '\0');
  while (polling() && Clock::now() < end) {
    pollfd p[2] = {{send_sock.fd, POLLIN, 0}, {group_sock.fd, POLLIN, 0}};
    const int n = ::poll(p, group_sock.fd >= 0 ? 2 : 1, 500);
    if (n <= 0) continue;
    for (auto& one : p) {
      if (one.fd < 0 || !(one.revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = ::recvfrom(one.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      mdns_datagram(std::string_view(buf.data(), static_cast<size_t>(got)), text);
    }
  }
}

}  // namespace tess::backends::sennheiser_ssc
