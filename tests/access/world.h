// A fresh world for the access tests: a temporary data folder with its own pairing token,
// and an HttpServer with the real request gate on 127.0.0.1 and a free port; calls come
// from 127.0.0.1 (the host) or 127.0.0.2 and up (the LAN).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_server.h"
#include "http/route_table.h"
#include "tests/support/http_client.h"

namespace tess::test {

class World {
 public:
  explicit World(const std::function<void(http::RouteTable&)>& register_routes,
                 const http::ServerLimits* limits = nullptr);
  ~World();
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<http::RouteTable> routes_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

using Reply = tess::testing::Response;

struct Call {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Call(std::string from_ip = "127.0.0.1", std::optional<std::string> host_header = std::nullopt, Headers extra = {})
      : from(std::move(from_ip)), host(std::move(host_header)), headers(std::move(extra)) {}
  std::string from;
  std::optional<std::string> host;  // nullopt: "localhost"
  Headers headers;
};

Reply http(int port, const std::string& method, const std::string& target, const Call& call = {});
std::string url_encode(const std::string& text);

// A connection for streams: what arrives is collected until a marker shows up.
class RawConn {
 public:
  RawConn(int port, const std::string& from) : conn_(port, from) {}
  void send(const std::string& bytes) { conn_.send_raw(bytes); }
  std::string read_until(const std::string& marker, int timeout_ms);

 private:
  tess::testing::Connection conn_;
  std::string seen_;
};

}  // namespace tess::test
