// A bound IPv4 UDP socket, for whoever listens for datagrams (receivers, desks, discovery).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tess::platform {

class UdpSocket {
 public:
  // Binds ip:port (empty ip: every address) with address reuse (and port reuse when asked);
  // throws std::system_error on failure.
  UdpSocket(const std::string& ip, int port, bool reuse_port = false);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int port() const { return port_; }
  // For socket options the class does not wrap (multicast interfaces, raw sends).
  int native_handle() const { return fd_; }
  // Sends one datagram; false on failure (errno kept).
  bool send_to(const std::string& ip, int port, std::string_view bytes);
  // Aims the socket at one peer: the system then drops every datagram from anyone else.
  bool connect(const std::string& ip, int port);
  // One datagram to the connected peer; without wait it is dropped when the buffer is full.
  bool send(std::string_view bytes, bool wait = true);
  // Lets send_to reach a broadcast address.
  bool allow_broadcast();
  // The address the socket sends from (after a connect: the one its route picked).
  std::string local_ip() const;
  enum class Recv { data, timeout, error, closed };
  // One datagram of at most cap bytes into out, its sender's address into from (and its port
  // into from_port when given). A timeout of 0 only takes what is queued.
  Recv recv_from(std::string& out, std::string& from, size_t cap, double timeout_s, int* from_port = nullptr);
  // Joins the group on the interface with that address; false when refused.
  bool join(const std::string& group, const std::string& iface);
  // Wakes a receiver on another thread and refuses further receives.
  void shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Receives datagrams of at most cap bytes while go_on() holds (0.5 s receive timeout, 0.2 s
// pause after a receive error) and hands each to on_datagram; a failure in it goes to the
// debug log under note and the loop goes on. Ends when the socket is shut down.
void receive_loop(UdpSocket& sock, size_t cap, const std::function<bool()>& go_on,
                  const std::function<void(const std::string& from, std::string_view bytes)>& on_datagram,
                  const char* note);

}  // namespace tess::platform
