// A TCP client connection with time-outs on connect, send and receive (POSIX sockets).
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tess::spectrum {

class NetError : public std::runtime_error {
 public:
  NetError(std::string kind, const std::string& what) : std::runtime_error(what), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

class TcpLink {
 public:
  // Throws NetError ("timeout", "refused", "unreachable", "bad address", ...).
  TcpLink(const std::string& host, int port, double connect_timeout_s);
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  void send_all(std::string_view bytes, double timeout_s);
  // Reads until the text ends with LF; throws on time-out or a closed connection.
  std::string read_line(double timeout_s, size_t limit = 64u << 20);
  // Wakes a blocked reader and refuses further I/O; the descriptor is freed by the destructor.
  void shut();

 private:
  int fd_ = -1;
  std::atomic<bool> shut_{false};
};

}  // namespace tess::spectrum
