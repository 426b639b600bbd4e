/*
 * Runs an HTTP server inside the test process and provides the client helpers that call it. The
 * constructor points process-wide state (data folder, log, pairing) at a new folder before serving
 * from its own thread, and the destructor stops the server before clearing that state. Two Worlds
 * alive at once would therefore disturb each other.
 */
#include "tests/access/world.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "http/access_control.h"
#include "http/pairing.h"

namespace tess::test {

namespace fs = std::filesystem;

World::World(const std::function<void(http::RouteTable&)>& register_routes, const http::ServerLimits* limits) {
  static std::atomic<int> serial{0};
  // The process id separates parallel runs and the counter separates Worlds within one: process
  // 4321 starts with tess_access_4321_0.
  dir_ = fs::temp_directory_path() / ("tess_access_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  core::set_data_dir(dir_);
  debug_log::start(dir_);
  http::reset_pairing_for_tests();
  http::load_remote_token();
  routes_ = std::make_unique<http::RouteTable>();
  register_routes(*routes_);
  server_ = std::make_unique<http::HttpServer>(
      *routes_, [this](http::Request& r) { return http::request_gate(*routes_, r); }, http::known_caller);
  if (limits) server_->set_limits(*limits);
  server_->bind_and_listen(0, "127.0.0.1");
  port_ = server_->port();
  serving_ = std::thread([this] { server_->serve_forever(); });
}

World::~World() {
  server_->shutdown();
  // The thread is still using server_, so it must end before the reset below.
  serving_.join();
  server_.reset();  // ends open connections and waits for their threads
  http::reset_pairing_for_tests();
  debug_log::reset();
  // With an error_code, remove_all reports failure without throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Reply http(int port, const std::string& method, const std::string& target, const Call& call) {
  std::map<std::string, std::string> headers(call.headers.begin(), call.headers.end());
  if (call.host) headers["Host"] = *call.host;
  return tess::testing::fetch(port, method, target, "", headers, call.from);
}

std::string url_encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15; '/' is 0x2F and becomes %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += {'%', digits[c >> 4], digits[c & 15]};
  }
  return out;
}

std::string RawConn::read_until(const std::string& marker, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // seen_ lasts across calls, so a marker received earlier returns at once. On timeout, close or
  // error the text comes back without it.
  while (seen_.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{conn_.fd(), POLLIN, 0};
    // A negative timeout would make poll wait forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(conn_.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    seen_.append(buf, static_cast<size_t>(n));
  }
  return seen_;
}

}  // namespace tess::test
