// A small blocking TCP client socket with time limits, for receivers, desks and discovery.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tess::platform {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& o) noexcept;
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to ip:port (IPv4 dotted text) within timeout_s; throws std::system_error
  // (ECONNREFUSED, ETIMEDOUT, ...) on failure.
  static TcpSocket connect(const std::string& ip, int port, double timeout_s);

  // For socket options the class does not wrap (keep-alive timings).
  int native_handle() const { return fd_; }
  // Writes every byte; false when the socket is closed or the write fails.
  bool send_all(std::string_view bytes);

  enum class Read { data, timeout, closed, error };
  // Reads up to cap bytes into out (replacing it) within timeout_s.
  Read recv_some(std::string& out, size_t cap, double timeout_s);

  // Wakes a reader on another thread (the descriptor stays valid until close()).
  void shutdown();
  void close();

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tess::platform
