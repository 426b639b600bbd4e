#include "tests/access/world.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "app/data_folder.h"
#include "app/debug_log.h"
#include "server/access_control.h"
#include "server/pairing.h"

namespace tess::test {

namespace fs = std::filesystem;

World::World(const std::function<void(server::RouteTable&)>& register_routes) {
  static std::atomic<int> serial{0};
  dir_ = fs::temp_directory_path() / ("tess_access_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  app::set_data_dir(dir_);
  debug_log::start(dir_);
  server::reset_pairing_for_tests();
  server::load_remote_token();
  static auto* kept = new std::vector<std::pair<std::unique_ptr<server::RouteTable>, std::unique_ptr<server::HttpServer>>>;
  auto routes = std::make_unique<server::RouteTable>();
  register_routes(*routes);
  auto srv = std::make_unique<server::HttpServer>(*routes, server::request_gate);
  routes_ = routes.get();
  server_ = srv.get();
  kept->emplace_back(std::move(routes), std::move(srv));
  server_->bind_and_listen(0, "127.0.0.1");
  port_ = server_->port();
  serving_ = std::thread([this] { server_->serve_forever(); });
}

World::~World() {
  server_->shutdown();
  serving_.join();
  server_->close_socket();
  server::reset_pairing_for_tests();
  debug_log::reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace tess::test
