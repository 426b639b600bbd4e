#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "http/http_server.h"
#include "http/png.h"
#include "http/request.h"
#include "tests/support/http_client.h"

namespace tess::http {
namespace {

using tess::testing::Connection;

TEST(QueryMap, FormRules) {
  // The cases fix the edges: the last duplicate wins, a name without "=" is dropped, only the
  // first "=" and the first "?" split, and names are not decoded. "%zz%4" stays as it is because z
  // is no hex digit and "%4" is one digit short.
  struct Case {
    const char* target;
    Query want;
  } cases[] = {
      {"/x", {}},
      {"/x?", {}},
      {"/x?a=1&a=2", {{"a", "2"}}},
      {"/x?flag&b=", {{"b", ""}}},
      {"/x?s=a%20b+c", {{"s", "a b c"}}},
      {"/x?k=a=b", {{"k", "a=b"}}},
      {"/x?u=%C3%A9", {{"u", "\xC3\xA9"}}},
      {"/x?bad=%zz%4", {{"bad", "%zz%4"}}},
      {"/x?raw=%FF", {{"raw", "\xEF\xBF\xBD"}}},
      {"/x?%41=1", {{"%41", "1"}}},
      {"/x?a=1?b=2", {{"a", "1?b=2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.target), c.want) << c.target;
}

// Splits a PNG into its chunks, checking every CRC.
std::vector<std::pair<std::string, std::string>> png_chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t pos = 8;
  // PNG numbers are big-endian. The uint8_t cast comes first because a plain char of 0x80 or more
  // may be negative and would spread its sign over the higher bits.
  auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // 12 is what a chunk takes besides its data: 4 bytes each of length, type and CRC.
  while (pos + 12 <= png.size()) {
    uint32_t len = u32(pos);
    std::string type = png.substr(pos + 4, 4), data = png.substr(pos + 8, len);
    // The CRC covers the type and the data but not the length.
    std::string td = type + data;
    EXPECT_EQ(u32(pos + 8 + len), crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())) << type;
    out.emplace_back(type, data);
    pos += 12 + len;
  }
  // Fails when stray bytes too few to form a chunk follow the last one.
  EXPECT_EQ(pos, png.size());
  return out;
}

TEST(Png, GrayImageRoundTrips) {
  std::vector<unsigned char> px = {0, 255, 128, 7, 9, 200};
  auto chunks = png_chunks(_png_gray(px, 3, 2));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].first, "IHDR");
  // Width 3, height 2, 8 bits a sample and colour type 0 (grey), then three zero bytes for
  // compression, filter and interlace. The explicit 13 is needed because the literal holds NUL
  // bytes.
  EXPECT_EQ(chunks[0].second, std::string("\0\0\0\3\0\0\0\2\x08\0\0\0\0", 13));
  EXPECT_EQ(chunks[2].first, "IEND");
  // Two rows of one filter byte and three pixels make 2 * (1 + 3) = 8 bytes.
  std::string raw(8, '\0');
  uLongf len = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &len,
                       reinterpret_cast<const Bytef*>(chunks[1].second.data()), chunks[1].second.size()),
            Z_OK);
  // Each row starts with filter byte 0, so the pixels follow unchanged: 0 255 128, then 7 9 200.
  EXPECT_EQ(raw.substr(0, len), std::string("\0\0\xff\x80\0\x07\x09\xc8", 8));
  // 4 × 2 asks for 8 pixels and px has 6; a size that does not match must throw, not read past the
  // end.
  EXPECT_THROW(_png_gray(px, 4, 2), std::invalid_argument);
}

TEST(Png, QrDecodesWithARealReader) {
  const std::string url = "http://192.168.1.20:1176/?k=AbC-_123";
  auto png = _qr_png(url);
  ASSERT_TRUE(png);
  auto chunks = png_chunks(*png);
  // Square, a multiple of 8 px per module.
  EXPECT_EQ(chunks[0].second.substr(0, 4), chunks[0].second.substr(4, 4));
  char path[] = "/tmp/tess-qr-XXXXXX.png";
  // The 4 is the length of ".png", which must stay behind the part that mkstemps fills in; path
  // then holds the real name.
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, png->data(), png->size()), static_cast<ssize_t>(png->size()));
  close(fd);
  // Needs zbarimg on the PATH. Without it the pipe yields no text and the comparison below fails.
  std::string cmd = std::string("zbarimg --quiet --raw ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(std::string(buf, n), url + "\n");
  // Width and height start at byte 16, after the 8-byte signature and the length and type of the
  // first chunk; 0xb4 is 180.
  EXPECT_EQ(app_icon_png().substr(16, 8), std::string("\0\0\0\xb4\0\0\0\xb4", 8));  // 180 × 180
}

// Large enough to fill the socket buffers many times over; no run of it repeats early.
const std::string& big_body() {
  // Built once, so the route sends and the test compares the same string. The loop ends while i *
  // 7919 still fits an int.
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < (1u << 20) + 7; ++i) b += std::to_string(i * 7919) + ',';
    return b;
  }();
  return body;
}

class InProcessServer : public ::testing::Test {
 protected:
  // The order matters: routes are complete before the server gets them, limits are set before it
  // listens, and the thread starts last, once the port is bound.
  void SetUp() override {
    routes.get("/ok", Access::open, [](Request& r) { r.send("{\"ok\": 1}"); });
    routes.get("/boom", Access::open, [](Request&) { throw std::runtime_error("boom"); });
    routes.post("/echo", Access::open, [](Request& r) {
      // The limit of 16 splits the tests' bodies: "hello" is echoed, 100 bytes come back as "too
      // big".
      auto body = r.read_body(16);
      r.send(body ? *body : "too big", "text/plain");
    });
    // Never reads its body, so the server has to deal with the leftover bytes itself.
    routes.post("/ignore", Access::open, [](Request& r) { r.send("{}"); });
    routes.get("/big", Access::open, [](Request& r) { r.send(big_body(), "text/plain"); });
    // Stands in for the access check: refuses before any route runs.
    auto gate = [](Request& r) {
      // True lets the request go on to its route; on false the gate has already sent the reply.
      if (r.q("deny") != "1") return true;
      r.status(403);
      return false;
    };
    server = std::make_unique<HttpServer>(routes, gate);
    if (limits) server->set_limits(*limits);
    // Port 0 lets the system pick a free one, which port() reports, so parallel runs do not
    // collide.
    server->bind_and_listen(0, "127.0.0.1");
    thread = std::thread([this] { server->serve_forever(); });
  }
  void TearDown() override {
    // serve_forever must be told to return before the join, or the join would wait for ever; the
    // socket is closed once no thread serves it.
    server->shutdown();
    thread.join();
    server->close_socket();
  }
  int port() { return server->port(); }
  // Left empty, the server keeps its own defaults. A derived fixture fills it in its constructor,
  // which runs before SetUp.
  std::optional<ServerLimits> limits;
  RouteTable routes;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
};

TEST_F(InProcessServer, GuardAnswers500AndTheConnectionStaysUsable) {
  Connection c(port());
  auto r = c.request("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  // The reply is a fixed text; the exception's own "boom" must not reach the client.
  EXPECT_EQ(r.body, R"({"ok": 0, "error": "internal error - see Help > Report a problem"})");
  EXPECT_EQ(c.request("GET", "/ok").status, 200);
}

TEST_F(InProcessServer, MethodsHeadersAndUnknownPaths) {
  Connection c(port());
  auto get = c.request("GET", "/ok?x=1");
  EXPECT_EQ(get.header("cache-control"), "no-store");
  EXPECT_EQ(get.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(get.header("x-frame-options"), "SAMEORIGIN");
  auto head = c.request("HEAD", "/ok");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length the GET body would have, though nothing follows the headers.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
  // After a HEAD the next reply must start cleanly (no stray body bytes).
  auto missing = c.request("GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // Paths match exactly, so a trailing slash makes another path, and a path registered for GET
  // alone is unknown to POST.
  EXPECT_EQ(c.request("GET", "/ok/").status, 404);
  EXPECT_EQ(c.request("POST", "/ok").status, 404);
  // A method the server does not implement gets 501 even on a known path, unlike the 404 for a
  // POST without a route.
  EXPECT_EQ(tess::testing::fetch(port(), "OPTIONS", "/ok").status, 501);
  EXPECT_EQ(tess::testing::fetch(port(), "DELETE", "/ok").status, 501);
}

TEST_F(InProcessServer, BodiesReadOnlyWithinTheLimitOrDrained) {
  Connection c(port());
  EXPECT_EQ(c.request("POST", "/echo", "hello").body, "hello");
  // Left in the stream, these bytes would be taken for the start of the next request, and the GET
  // below would fail.
  EXPECT_EQ(c.request("POST", "/ignore", "unread body").status, 200);
  EXPECT_EQ(c.request("GET", "/ok").status, 200);  // the unread body was drained
  // 100 bytes exceed the route's 16, so the body is not read and the connection cannot be used
  // again.
  EXPECT_EQ(c.request("POST", "/echo", std::string(100, 'x')).body, "too big");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(InProcessServer, AReplyLargerThanTheSocketTakesArrivesWholeToASlowReader) {
  Connection c(port());
  // A small receive buffer makes the client's side fill early, so the server cannot hand over the
  // whole reply in one go.
  const int small = 16384;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int round = 0; round < 2; ++round) {  // the connection stays usable after it
    c.send_raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server meets a full socket
    std::string got;
    char buf[1500];
    size_t head_end = std::string::npos, want = 0;
    // Bounds the whole round, while the poll below bounds each single wait to 5 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{c.fd(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0) << "the reply stalled after " << got.size() << " bytes";
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        ASSERT_LT(at, head_end);
        // 16 is the length of "Content-Length: "; stoul stops at the line end.
        want = std::stoul(got.substr(at + 16));
      }
      // The 4 skips the blank line that ends the headers. want means something only once head_end
      // is known, hence the first test.
      if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
    }
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(want, big_body().size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two bodies of a megabyte
    // each.
    EXPECT_TRUE(got.substr(head_end + 4) == big_body())
        << "body differs or has extra bytes: " << got.size() - head_end - 4 << " of " << want;
  }
}

TEST_F(InProcessServer, MalformedRequestsAreRefused) {
  // Two Host headers are refused even when they agree and differ only in the case of the name; the
  // oversized header gets 431, not 400.
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Connection conn(port());
    conn.send_raw(c.bytes);
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.bytes.substr(0, 30);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 30);
    // After a malformed request the server cannot tell where the next one begins, so the
    // connection must end.
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

TEST_F(InProcessServer, ContentLengthLargerThanTheBodyDoesNotBlockOthers) {
  Connection slow(port());
  // Announces 10 bytes, within the route's limit, and sends 3, so the handler is left waiting for
  // 7 more while the last request is made.
  slow.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  Connection half(port());
  half.send_raw("GET /ok HTTP/1.1\r\nHo");  // a slow client mid-header
  EXPECT_EQ(tess::testing::fetch(port(), "GET", "/ok").status, 200);
}

TEST_F(InProcessServer, CapsPerLanAddressAndReleaseOnClose) {
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < CONN_MAX_PER_IP; ++i) {
    held.push_back(std::make_unique<Connection>(port(), "127.0.0.2"));
    // A finished request proves that the server has admitted this connection before the next one
    // is opened.
    EXPECT_EQ(held.back()->request("GET", "/ok").status, 200);
  }
  Connection extra(port(), "127.0.0.2");
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_EQ(tess::testing::fetch(port(), "GET", "/ok", "", {}, "127.0.0.3").status, 200);
  // A slot comes back once the server has seen the close.
  auto settle = [&](int want) {
    // Waits at most 200 * 10 ms = 2 seconds, then returns whatever the count is, so that a failure
    // shows the real number.
    for (int tries = 0; tries < 200 && server->open_lan_connections() != want; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server->open_lan_connections();
  };
  EXPECT_EQ(settle(CONN_MAX_PER_IP), CONN_MAX_PER_IP);
  held.pop_back();
  EXPECT_EQ(settle(CONN_MAX_PER_IP - 1), CONN_MAX_PER_IP - 1);
  Connection again(port(), "127.0.0.2");
  EXPECT_EQ(again.request("GET", "/ok").status, 200);
}

// A client that says "Expect: 100-continue" is invited to send only by a route that reads the
// body, after the gate; anybody else gets the final answer and the connection ends.
TEST_F(InProcessServer, ContinueOnlyWhenARouteReadsTheBody) {
  const std::string head = " HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  {
    Connection c(port());
    c.send_raw("POST /echo" + head);
    // The interim reply must come before any body byte is sent; a server that waited for the body
    // first would hang here.
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send_raw("hello");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(c.request("GET", "/ok").status, 200);  // still usable
  }
  // Three ways for the body to stay unread: the gate refuses, the route does not ask for it, or no
  // route exists.
  struct Case {
    const char* target;
    int status;
  } refused[] = {{"/echo?deny=1", 403}, {"/ignore", 200}, {"/nope", 404}};
  for (const auto& c : refused) {
    Connection conn(port());
    conn.send_raw(std::string("POST ") + c.target + head);
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    // The client may or may not still send its 5 bytes, so the stream has no sure start for
    // another request.
    EXPECT_EQ(r->header("connection"), "close") << c.target;
    EXPECT_TRUE(conn.closed_by_peer()) << c.target;
  }
}

TEST(Descriptors, LimitRaisedAndLoopbackCapLeavesRoom) {
  // The limit belongs to the process, so the raised value also holds for tests that run later in
  // it.
  const long soft = raise_open_file_limit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(static_cast<rlim_t>(soft), lim.rlim_cur);
  // 1024 files give 568 connections, which keeps 456 back for other uses. 300 is less than that
  // reserve, and the cap stays at 16 rather than falling to zero or below.
  struct Case {
    long open_files;
    int cap;
  } cases[] = {
      {1048576, CONN_MAX_LOOPBACK}, {20000, CONN_MAX_LOOPBACK}, {1456, CONN_MAX_LOOPBACK}, {1024, 568}, {300, 16}};
  for (const auto& c : cases) EXPECT_EQ(loopback_cap(c.open_files), c.cap) << c.open_files;
}

// Deadlines of a second or two, so slow clients show in a test that runs in seconds.
class ShortDeadlines : public InProcessServer {
 protected:
  // Set in the constructor because SetUp reads limits. The tests below count on about a second for
  // a request head, 1.5 seconds idle and 40 loopback connections.
  ShortDeadlines() { limits = ServerLimits{1000, 1500, 40}; }
};

// 9 LAN addresses with 24 connections each trickle a header byte every 200 ms, well inside
// the 30 s read timeout: the head deadline ends them, and a phone that arrives later is served.
TEST_F(ShortDeadlines, SlowHeadsLoseTheirSlotsAndANewPhoneIsServed) {
  std::vector<std::unique_ptr<Connection>> slow;
  for (int a = 2; a <= 10; ++a)
    for (int i = 0; i < CONN_MAX_PER_IP; ++i)
      slow.push_back(std::make_unique<Connection>(port(), "127.0.0." + std::to_string(a)));
  std::atomic<bool> stop{false};
  // Shared with the main thread, hence atomic; the open flags belong to the trickling thread
  // alone.
  std::atomic<int> cut{0};
  std::thread trickle([&] {
    std::vector<bool> open(slow.size(), true);
    // Sends the request line and the start of a header that never ends. MSG_NOSIGNAL turns a write
    // to a closed connection into an error instead of a signal that would kill the test.
    for (auto& c : slow) ::send(c->fd(), "GET /ok HTTP/1.1\r\nX: ", 21, MSG_NOSIGNAL);
    while (!stop && cut < static_cast<int>(slow.size())) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (!open[i]) continue;
        // Neither call waits, so one connection cannot hold up the others. Clearing open[i] makes
        // each end count once.
        if (::send(slow[i]->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 || slow[i]->closed_by_peer(0)) {
          open[i] = false;
          ++cut;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int status = 0;
  // Up to 50 tries, 200 ms apart after a refusal, give the head deadline about 10 seconds to free
  // a slot.
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    try {
      Connection phone(port(), "127.0.0.20");
      status = phone.request("GET", "/ok").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // refused at the cap
    }
  }
  // The trickling goes on until every slow connection has been seen to end (or the phone failed).
  if (status != 200) stop = true;
  trickle.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(cut.load(), static_cast<int>(slow.size()));  // each slow head was ended (or never admitted)
}

TEST_F(ShortDeadlines, HeadInTimeIsServedAndIdleKeepAliveEnds) {
  Connection c(port(), "127.0.0.2");
  // The cut inside "HTTP" makes the server join pieces. The last one goes out after about 500 ms,
  // inside the head deadline.
  for (const char* piece : {"GET /ok HT", "TP/1.1\r\nHost: x\r\n", "\r\n"}) {
    c.send_raw(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(c.request("GET", "/ok").status, 200);  // kept alive
  EXPECT_TRUE(c.closed_by_peer(5000));             // idle past 1.5 s: closed
}

// Above the loopback cap a connection is closed unanswered, as the LAN caps do; a slot
// comes back when one ends.
TEST_F(ShortDeadlines, LoopbackConnectionsAreCapped) {
  std::vector<std::unique_ptr<Connection>> held;
  // 40 is the cap set by ShortDeadlines; the two numbers must change together.
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Connection>(port()));
    ASSERT_EQ(held.back()->request("GET", "/ok").status, 200) << i;
  }
  Connection extra(port());
  EXPECT_TRUE(extra.closed_by_peer());
  held.pop_back();
  // Gives the server up to 2 seconds to see the close; connecting again sooner could still meet a
  // full table.
  for (int tries = 0; tries < 200 && server->open_loopback_connections() != 39; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->open_loopback_connections(), 39);
  Connection again(port());
  EXPECT_EQ(again.request("GET", "/ok").status, 200);
}

}  // namespace
}  // namespace tess::http
