// A small HTTP client for the access tests: one request per connection, from a chosen
// loopback source address (127.0.0.2 and up stand for LAN callers).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

struct Call {
  std::string from = "127.0.0.1";
  // nullopt: "127.0.0.1:<port>"; empty: no Host header at all.
  std::optional<std::string> host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A connected socket from `from` to 127.0.0.1:port; throws on failure.
int connect_from(int port, const std::string& from);
Reply http(int port, const std::string& method, const std::string& target, const Call& call = {});
std::string url_encode(const std::string& text);

// A raw connection for streams.
class RawConn {
 public:
  RawConn(int port, const std::string& from);
  ~RawConn();
  void send(const std::string& bytes);
  // Reads until `marker` has been seen, at most timeout_ms; returns everything read so far.
  std::string read_until(const std::string& marker, int timeout_ms);
  // True when the peer closes within timeout_ms (bytes that arrive first are kept).
  bool closed_within(int timeout_ms);
  const std::string& seen() const { return seen_; }

 private:
  int fd_;
  std::string seen_;
};

}  // namespace tess::test
