// The event stream and /ui/command over real connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/modules.h"
#include "http/pairing.h"
#include "http/ui_channel.h"
#include "tests/access/world.h"

namespace tess::http {
namespace {

using test::Call;
using test::RawConn;

// No Connection header is sent, so under HTTP/1.1 the connection stays open after the blank line
// and the server can go on writing events to it.
const std::string EVENTS = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Subscribing and leaving happen on the server's side, some time after a test sends or closes, so
// the count is polled 200 times, 10 ms apart (about two seconds). The last read decides the
// result, so callers must check it.
bool wait_for_subscribers(size_t n) {
  for (int i = 0; i < 200 && ui_subscriber_count() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ui_subscriber_count() == n;
}

// Short pings, so streams whose client left are gone soon after each test.
class EventStream : public ::testing::Test {
 protected:
  // The interval is set by a free function rather than on a World, so it would outlast the test if
  // TearDown did not reset it.
  void SetUp() override { set_ui_ping_ms_for_tests(100); }
  void TearDown() override { set_ui_ping_ms_for_tests(0); }
};

TEST_F(EventStream, TwoListenersGetOneCommandEach) {
  test::World world(app::register_all_routes);
  // The count takes no World, so a stream left from an earlier test could still be in it and would
  // spoil the exact "delivered" figure below.
  ASSERT_TRUE(wait_for_subscribers(0));
  size_t before = 0;
  RawConn a(world.port(), "127.0.0.1"), b(world.port(), "127.0.0.1");
  a.send(EVENTS);
  b.send(EVENTS);
  for (RawConn* c : {&a, &b}) {
    // A line starting with a colon is a comment in the event stream format, so EventSource clients
    // skip this greeting. Reading up to it yields the complete response head as well.
    std::string head = c->read_until(": connected\n\n", 5000);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  }
  // Both streams must be subscribed before the command is posted, or "delivered" could come out
  // below 2.
  ASSERT_TRUE(wait_for_subscribers(before + 2));
  auto r = test::http(world.port(), "POST", "/ui/command?action=focus&card=" + test::url_encode("10.0.0.7:2"),
                      Call{"127.0.0.2", std::nullopt, {}});
  EXPECT_EQ(r.status, 403);  // a LAN caller needs the token
  r = test::http(world.port(), "POST",
                 "/ui/command?action=focus&card=" + test::url_encode("10.0.0.7:2") + "&k=" + remote_token(),
                 Call{"127.0.0.2"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": 1, "delivered": 2})");
  const std::string line = "data: {\"action\": \"focus\", \"card\": \"10.0.0.7:2\"}\n\n";
  for (RawConn* c : {&a, &b}) {
    std::string got = c->read_until(line, 5000);
    // The string holds everything read since the connection opened, so the search for a second
    // "data: " also covers a copy that the refused post might have queued.
    size_t at = got.find(line);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.find("data: ", at + 1), std::string::npos) << got;  // exactly one
  }
}

TEST_F(EventStream, NoListenerMeansNothingDelivered) {
  test::World world(app::register_all_routes);
  ASSERT_TRUE(wait_for_subscribers(0));
  auto r = test::http(world.port(), "POST", "/ui/command");
  EXPECT_EQ(r.body, R"({"ok": 1, "delivered": 0})");
}

TEST_F(EventStream, IdleStreamPingsAndLeavesWhenTheClientGoes) {
  test::World world(app::register_all_routes);
  ASSERT_TRUE(wait_for_subscribers(0));
  size_t before = 0;
  {
    // The inner scope matters: its end runs the destructor, which closes the socket, and that is
    // the departure the last check waits for.
    RawConn a(world.port(), "127.0.0.1");
    a.send(EVENTS);
    std::string got = a.read_until(": ping\n\n: ping\n\n", 5000);
    EXPECT_NE(got.find(": connected\n\n: ping\n\n: ping\n\n"), std::string::npos) << got;
    EXPECT_TRUE(wait_for_subscribers(before + 1));
  }
  EXPECT_TRUE(wait_for_subscribers(before));  // found out at its next ping
}

TEST_F(EventStream, LanCallerIsRefusedEvenWithTheToken) {
  test::World world(app::register_all_routes);
  for (const std::string& k : {std::string(), remote_token()}) {
    auto r = test::http(world.port(), "GET", "/events?k=" + k, Call{"127.0.0.2"});
    EXPECT_EQ(r.status, 403);
    // An empty body shows that not even the ": connected" greeting reaches a refused caller.
    EXPECT_EQ(r.body, "");
  }
}

TEST(UiQueue, StalledListenerIsClosedAtTheBound) {
  UiQueue q;
  // The bound is inclusive: UI_QUEUE_MAX pushes succeed and the next one closes the queue. After
  // that pop yields nothing, although the accepted items were never taken out.
  for (size_t i = 0; i < UI_QUEUE_MAX; ++i) ASSERT_TRUE(q.push("x"));
  EXPECT_FALSE(q.closed());
  EXPECT_FALSE(q.push("one too many"));
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.push("later"));
  EXPECT_FALSE(q.pop(0));  // the stream ends instead of writing a backlog
}

TEST(UiQueue, KeepsOrderAndTimesOut) {
  UiQueue q;
  q.push("a");
  q.push("b");
  EXPECT_EQ(q.pop(0), "a");
  EXPECT_EQ(q.pop(0), "b");
  // An open, empty queue gives the same false result once its wait runs out as a closed one does;
  // closed() tells them apart.
  EXPECT_FALSE(q.pop(20));
}

}  // namespace
}  // namespace tess::http
