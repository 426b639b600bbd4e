// Strangers holding connections (slow heads, slow bodies, reconnect storms, a loopback flood)
// against the real gate: a paired phone, a stranger from another address and the host's own
// page are still served.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/pairing.h"
#include "tests/access/world.h"

namespace tess::http {
namespace {

using tess::testing::Connection;

// Deadlines of a second, a floor rate at which a 1,000,000-byte body gets two seconds.
const ServerLimits LIMITS{1000, 1500, 40, 1000, 1'000'000, 500};

void stand_in_routes(RouteTable& routes) {
  routes.get("/status", [](Request& r) { r.send("{\"ok\": 1}"); });
  routes.get("/", [](Request& r) { r.send("page", "text/html"); });
  routes.post("/toggle", [](Request& r) { r.send("{\"ok\": 1}"); });
  routes.post("/pair/request", [](Request& r) {
    auto body = r.read_body(2'000'000);
    r.send_json(Json{{"ok", body ? 1 : 0}});
  });
}

// Connections from `addresses` that start with `prefix` and then trickle a byte every 100 ms;
// each one the server ends is opened again at once. Stops by itself after `max_ms`.
class Storm {
 public:
  Storm(int port, std::vector<std::string> addresses, int per_address, std::string prefix, int max_ms = 20000)
      : thread_([=, this] {
          std::vector<std::unique_ptr<Connection>> conns;
          std::vector<std::string> from;
          for (const auto& a : addresses)
            for (int i = 0; i < per_address; ++i) conns.emplace_back(), from.push_back(a);
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            for (size_t i = 0; i < conns.size(); ++i) {
              bool dead = !conns[i] || ::send(conns[i]->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 ||
                          conns[i]->closed_by_peer(0);
              if (!dead) continue;
              conns[i].reset();
              try {
                conns[i] = std::make_unique<Connection>(port, from[i]);
                conns[i]->send_raw(prefix);
                ++opened_;
              } catch (const std::exception&) {
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Storm() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

std::vector<std::string> lan_attackers() {
  std::vector<std::string> out;
  for (int a = 2; a <= 10; ++a) out.push_back("127.0.0." + std::to_string(a));
  return out;
}

// How many of `tries` fresh connections get a 200, each given a second.
int served(int port, const std::string& from, const std::string& target, int tries,
           std::map<std::string, std::string> headers = {}) {
  int ok = 0;
  for (int i = 0; i < tries; ++i) {
    try {
      Connection c(port, from);
      c.send_raw("GET " + target + " HTTP/1.1\r\nHost: " +
                 (headers.count("Host") ? headers["Host"] : std::string("192.168.1.20:1176")) + "\r\n\r\n");
      auto r = c.read_response(false, 1000);
      if (r && r->status == 200) ++ok;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok;
}

TEST(Admission, APairedPhoneAndAStrangerAreServedUnderEverySlowForm) {
  struct Case {
    const char* form;
    std::string prefix;
  } cases[] = {
      {"slow body to a refused POST",
       "POST /toggle HTTP/1.1\r\nHost: 192.168.1.20:1176\r\nContent-Length: 1000000\r\n\r\n"},
      {"slow body to an open POST",
       "POST /pair/request HTTP/1.1\r\nHost: 192.168.1.20:1176\r\nContent-Length: 1000000\r\n\r\n"},
      {"slow head, reconnecting", "GET /status HTTP/1.1\r\nX: "},
  };
  for (const auto& c : cases) {
    test::World world(stand_in_routes, &LIMITS);
    const std::string phone = "/status?k=" + remote_token();
    Storm storm(world.port(), lan_attackers(), CONN_MAX_PER_IP, c.prefix);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every slot the storm can take is taken
    EXPECT_EQ(served(world.port(), "127.0.0.20", phone, 20), 20) << c.form;
    EXPECT_GE(served(world.port(), "127.0.0.21", "/", 20), 19) << c.form;
    EXPECT_GT(storm.opened(), 150) << c.form;  // the storm really held the slots
  }
}

// A local flood of slow heads up to the loopback cap: the host's own page still gets in.
TEST(Admission, TheHostsPageIsServedThroughALoopbackFlood) {
  test::World world(stand_in_routes, &LIMITS);
  Storm storm(world.port(), {"127.0.0.1"}, LIMITS.loopback_max, "GET / HTTP/1.1\r\nX: ");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(served(world.port(), "127.0.0.1", "/status", 20, {{"Host", "localhost"}}), 20);
}

}  // namespace
}  // namespace tess::http
