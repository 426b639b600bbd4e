// The test command runs every test in a private network namespace with loopback only
// (tools/offline.sh): nothing outside loopback has a route, so no test can reach a real
// network however it is written. Run anywhere else, this test fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Probe {
  int family;
  const char* addr;
};

sockaddr_storage address_of(const Probe& p, uint16_t port) {
  sockaddr_storage ss{};
  if (p.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, p.addr, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, p.addr, &a->sin6_addr);
  }
  return ss;
}

socklen_t length_of(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

TEST(OfflineNamespace, AddressesBeyondLoopbackAreUnreachable) {
  // Documentation ranges, a private range and mDNS's group: the kinds of address a live rig,
  // a sweep or a probe would try.
  const std::vector<Probe> probes{
      {AF_INET, "192.0.2.1"}, {AF_INET, "10.0.0.1"}, {AF_INET, "224.0.0.251"}, {AF_INET6, "2001:db8::1"}};
  for (const auto& p : probes) {
    SCOPED_TRACE(p.addr);
    const int fd = ::socket(p.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto to = address_of(p, 9);
    // A datagram connect only looks the route up: where one exists, it still sends nothing.
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length_of(p.family));
    const int connect_errno = rc == 0 ? 0 : errno;
    EXPECT_EQ(connect_errno, ENETUNREACH) << "connect: " << (rc == 0 ? "succeeded" : std::strerror(connect_errno))
                                          << "; run the tests through tools/test.sh or tools/offline.sh";
    if (connect_errno == ENETUNREACH) {
      const char byte = 0;
      EXPECT_EQ(::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), length_of(p.family)), -1);
      EXPECT_EQ(errno, ENETUNREACH);
    }
    ::close(fd);
  }
}

TEST(OfflineNamespace, OnlyLoopbackExistsAndItWorks) {
  std::vector<std::string> names;
  if (auto* list = ::if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  EXPECT_EQ(names, std::vector<std::string>{"lo"});

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0) << std::strerror(errno);
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self), 1) << std::strerror(errno);
  char got = 0;
  EXPECT_EQ(::recv(fd, &got, 1, 0), 1) << "loopback is not up: " << std::strerror(errno);
  EXPECT_EQ(got, 'x');
  ::close(fd);
}

}  // namespace
