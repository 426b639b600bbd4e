// A fresh world for the access tests: a temporary data folder with its own pairing token,
// and an HttpServer with the real request gate on 127.0.0.1 and a free port.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "server/http_server.h"
#include "server/route_table.h"

namespace tess::test {

class World {
 public:
  explicit World(const std::function<void(server::RouteTable&)>& register_routes);
  ~World();
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  // Kept for the whole run: detached connection threads (an event stream finds out that
  // its client left only at its next write) may still use them after the test.
  server::RouteTable* routes_;
  server::HttpServer* server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace tess::test
