// One HTTP request as a route sees it, and the reply helpers every route uses.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::http {

using Query = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The byte stream under a request, for the routes that take the connection over
// (the event stream, the WebSocket).
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes everything or throws (broken pipe, time-out).
  virtual void write_all(std::string_view bytes) = 0;
  // Reads up to n bytes, waiting at most timeout_ms; 0 at end of stream; throws on error/time-out.
  virtual size_t read_some(char* out, size_t n, int timeout_ms) = 0;
  // Whether a read would not wait (data, end of stream or an error) within timeout_ms, so a
  // reader that must also notice a stop request need not block in read_some.
  virtual bool wait_readable(int timeout_ms) { return true; }
};

class Request {
 public:
  virtual ~Request() = default;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The target up to the first "?", compared exactly.
  const std::string& path() const { return path_; }
  const Query& query() const { return query_; }
  // A query value, or fallback when absent.
  std::string q(const std::string& name, const std::string& fallback = "") const;
  // Header value by name (any case); empty when absent.
  std::string header(std::string_view name) const;
  const Headers& headers() const { return headers_; }
  const std::string& client_ip() const { return client_ip_; }
  bool is_loopback() const;
  // The address and port the connection was accepted on (this host's own).
  const std::string& local_ip() const { return local_ip_; }
  int local_port() const { return local_port_; }
  bool is_head() const { return method_ == "HEAD"; }

  // The body by its Content-Length when it is at most limit bytes; nullopt when larger
  // (nothing read, and the connection closes after the reply).
  virtual std::optional<std::string> read_body(size_t limit) = 0;
  // The same body handed to sink in pieces as it arrives, for bodies too large to hold at once;
  // false when larger than limit (as read_body). The default reads it whole.
  virtual bool read_body_pieces(size_t limit, const std::function<void(std::string_view)>& sink) {
    std::optional<std::string> body = read_body(limit);
    if (!body) return false;
    sink(*body);
    return true;
  }
  virtual size_t content_length() const = 0;

  // Replies. HEAD gets the headers with the GET body's Content-Length and no body.
  virtual void send(std::string_view body, std::string_view ctype = "application/json", int code = 200,
                    const Headers& extra = {}) = 0;
  void send_json(const Json& value, int code = 200, const Headers& extra = {});
  // Status with Content-Length 0 and no body.
  virtual void status(int code, const Headers& extra = {}) = 0;
  // Headers added to every reply from here on (the CORS header of the origin rule).
  void add_common_header(std::string name, std::string value);
  const Headers& common_headers() const { return common_; }
  // Ends the connection's HTTP use after this request.
  void close_after_reply() { close_after_ = true; }
  bool closing() const { return close_after_; }
  // Whether a status line has gone out.
  bool began() const { return began_; }
  // Takes the connection over for a stream; the caller writes its own status line.
  virtual Connection& take_over() = 0;

 protected:
  std::string method_, target_, path_, client_ip_, local_ip_;
  int local_port_ = 0;
  Query query_;
  Headers headers_;
  Headers common_;
  bool close_after_ = false;
  bool began_ = false;
};

// Parses the query of a request target by the form rules.
Query parse_query(std::string_view target);
// Decodes one form value: "+" is a space, %-escapes are bytes (invalid escapes stay as they are).
std::string form_decode(std::string_view text);

inline constexpr const char* LOOPBACK[] = {"127.0.0.1", "::1", "localhost"};
bool is_loopback_address(std::string_view ip);

}  // namespace tess::http
