// The real binary under bounded loopback load: photo readers from LAN addresses (127.0.0.2
// and up) and a flood of idle loopback connections.
#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "show/test_jpeg.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;

// The server is built with the same flags as this test: under a sanitizer its memory holds
// shadow and quarantine, so resident size says nothing about the program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string token_of(const ServerProcess& srv) {
  std::ifstream f(srv.data_dir() / "remote_token.json");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto at = text.find("\"token\": \"") + 10;
  return text.substr(at, text.find('"', at) - at);
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps polling /status from the host on one connection until stopped; counts the answers.
struct HostPoller {
  explicit HostPoller(int port) : conn(port) {
    thread = std::thread([this] {
      while (!stop) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
          if (conn.request("GET", "/status").status == 200) ++answered;
        } catch (...) {
          ++failed;
          return;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > slowest_ms) slowest_ms = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~HostPoller() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  Connection conn;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  double slowest_ms = 0;
  std::thread thread;
};

// 200 LAN connections (the whole cap) read a 7 KB face again and again; a photo read used to
// reserve the 40 MB upload limit each time.
TEST(Load, PhotoReadersKeepMemoryLowAndTheHostIsServed) {
  ServerProcess srv;
  const std::string face = show::testing::with_comment(show::testing::jpeg(512, 512), std::string(7000, 'f'));
  Connection host(srv.port());
  ASSERT_EQ(host.request("POST", "/label?key=10.0.0.9:1&name=Vox").status, 200);
  ASSERT_EQ(host.request("POST", "/photo?key=10.0.0.9:1", face).status, 200);
  const std::string token = token_of(srv);
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < 200; ++i)
    readers.push_back(std::make_unique<Connection>(srv.port(), "127.0.0." + std::to_string(2 + i / 24)));
  const std::string get = "GET /photo?key=10.0.0.9:1&k=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const long before_kb = rss_kb(srv.pid());
  HostPoller poll(srv.port());
  long peak_kb = before_kb;
  int served = 0;
  for (int round = 0; round < 10; ++round) {
    for (auto& c : readers) c->send_raw(get + get);  // two requests in flight on each
    for (auto& c : readers)
      for (int n = 0; n < 2; ++n) {
        auto r = c->read_response();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        ASSERT_EQ(r->body.size(), face.size());
        ++served;
        if (served % 50 == 0) peak_kb = std::max(peak_kb, rss_kb(srv.pid()));
      }
  }
  poll.finish();
  std::cout << "[ load ] " << served << " photo replies; RSS " << before_kb / 1024 << " MB before, peak "
            << peak_kb / 1024 << " MB; host /status answered " << poll.answered << " times, slowest " << poll.slowest_ms
            << " ms" << std::endl;
  EXPECT_EQ(served, 4000);
  if (!SANITIZED) {
    // What the readers cost on top of the idle server (whose size moves with the libraries it
    // loads): the shared photo copies are bounded at 16 MB in all.
    EXPECT_LT(peak_kb - before_kb, 24 * 1024);
  }
  EXPECT_GT(poll.answered.load(), 0);
  EXPECT_EQ(poll.failed.load(), 0);
}

// A non-blocking connect from 127.0.0.1 that is simply held open; -1 on failure.
int idle_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 1,600 idle loopback connections against a server allowed 1,500 descriptors: above the
// loopback cap they are closed at once, so the history logger keeps writing and the host's
// window keeps its answers.
TEST(Load, LoopbackFloodCostsNoHistory) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 2000) GTEST_SKIP() << "needs 2,000 descriptors, hard limit " << mine.rlim_max;
  rlimit raised = mine;
  raised.rlim_cur = mine.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  ServerProcess::Options opts;
  opts.open_files = 1500;
  ServerProcess srv(opts);
  HostPoller poll(srv.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the logger's first passes
  const double t0 = wall_now();
  std::vector<int> flood;
  for (int i = 0; i < 1600; ++i) {
    int fd = idle_loopback(srv.port());
    if (fd >= 0) flood.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));  // three logger passes
  const double t1 = wall_now();
  for (int fd : flood) ::close(fd);
  poll.finish();
  setrlimit(RLIMIT_NOFILE, &mine);
  EXPECT_EQ(flood.size(), 1600u);
  EXPECT_GT(poll.answered.load(), 0);
  EXPECT_EQ(poll.failed.load(), 0);

  SQLite::Database db((srv.data_dir() / "history.db").string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(3000);
  SQLite::Statement passes(db, "SELECT count(DISTINCT ts) FROM samples WHERE ts > ? AND ts < ?");
  passes.bind(1, t0 + 0.5);
  passes.bind(2, t1);
  ASSERT_TRUE(passes.executeStep());
  std::cout << "[ load ] " << passes.getColumn(0).getInt() << " history passes written during the flood" << std::endl;
  EXPECT_GE(passes.getColumn(0).getInt(), 3);
  EXPECT_EQ(srv.output().find("[HistoryLogger]"), std::string::npos) << srv.output();
}

}  // namespace
}  // namespace tess::testing
