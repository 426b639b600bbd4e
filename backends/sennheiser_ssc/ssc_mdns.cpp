// The mDNS browse: the one part of the backend that sends to a multicast group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "backends/host_net.h"
#include "backends/sennheiser_ssc/sennheiser_client.h"
#include "platform/udp_socket.h"

namespace tess::backends::sennheiser_ssc {
namespace {

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

void SennheiserClient::_mdns_browse() {
  // One sender per private adapter: the queries must reach the gear network whichever
  // adapter carries the default route. Answers come back to the sender that asked.
  const std::vector<std::string> adapters = discovery_addrs(real_net_env());
  Fds socks;
  for (const auto& ip : adapters)
    if (const int fd = multicast_socket_on(ip, 2); fd >= 0) socks.fds.push_back(fd);
  if (socks.fds.empty()) {
    // No private adapter: the system's own choice is all there is.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const unsigned char ttl = 2;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    socks.fds.push_back(fd);
  }
  const size_t senders = socks.fds.size();

  // Responders that answer to the group are heard on every adapter that joined it.
  std::unique_ptr<platform::UdpSocket> group_sock;
  try {
    group_sock = std::make_unique<platform::UdpSocket>("", MDNS_PORT, true);
    std::vector<std::string> on = adapters;
    if (on.empty()) on.push_back("0.0.0.0");
    bool joined = false;
    for (const auto& ip : on) joined = group_sock->join(MDNS_GROUP, ip) || joined;
    if (!joined) group_sock.reset();  // only the senders listen
  } catch (const std::system_error&) {
    group_sock.reset();
  }
  std::vector<int> listen = socks.fds;
  if (group_sock) listen.push_back(group_sock->native_handle());

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(MDNS_PORT);
  inet_pton(AF_INET, MDNS_GROUP, &group.sin_addr);
  for (size_t i = 0; i < senders; ++i)
    for (const auto& service : SERVICES) {
      const std::string q = mdns_query(service);
      ::sendto(socks.fds[i], q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(opts_.timings.mdns_listen);
  std::string buf(MDNS_DATAGRAM_MAX, '\0');
  std::vector<pollfd> p(listen.size());
  while (polling() && Clock::now() < end) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = {listen[i], POLLIN, 0};
    const int n = ::poll(p.data(), p.size(), 500);
    if (n <= 0) continue;
    for (auto& one : p) {
      if (!(one.revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got =
          ::recvfrom(one.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      mdns_datagram(std::string_view(buf.data(), static_cast<size_t>(got)), text);
    }
  }
}

}  // namespace tess::backends::sennheiser_ssc
