// A deliberately small HTTP/1.1 client for tests: raw sockets, optional source address,
// so a test can be "the host" (127.0.0.1) or a LAN caller (127.0.0.2 and up).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tess::testing {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

class Connection {
 public:
  // Connects to 127.0.0.1:port from source_ip (any 127.x address); throws on failure.
  Connection(int port, const std::string& source_ip = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_raw(const std::string& bytes);
  // Reads one response; for HEAD pass head=true (no body follows the headers).
  std::optional<Response> read_response(bool head = false, int timeout_ms = 5000);
  Response request(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {});
  // True when the server closed the connection (reads end of stream) within the timeout.
  bool closed_by_peer(int timeout_ms = 2000);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// One request on a fresh connection.
Response fetch(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {}, const std::string& source_ip = "127.0.0.1");

// A TCP socket listening on 127.0.0.1 at a free port (written to *port); -1 on failure.
int listen_loopback(int* port, int backlog = 4);
// A free TCP port on this machine (bound and released).
int free_port();

}  // namespace tess::testing
