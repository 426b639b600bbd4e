// Problem reports through the running program: who may send and read diagnostics, the body
// limit, and a send to a receiver on this computer named by TESSARINE_REPORT_URL.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

using Json = nlohmann::ordered_json;

// Accepts one connection on fd, keeps what arrives until the body is complete, answers code.
std::string answer_once(int fd, int code) {
  const int c = ::accept(fd, nullptr, nullptr);
  if (c < 0) return {};
  std::string got;
  char buf[4096];
  // Until the blank line that ends the headers is in, the target stays at npos, so the loop keeps
  // reading. Then it becomes the full request length: a blank line at offset 100 and a
  // Content-Length of 40 give 100 + 4 + 40 = 144.
  size_t want = std::string::npos;
  while (got.size() < want) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // A closed or failed connection ends the wait, and the caller gets whatever part arrived.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const auto head_end = got.find("\r\n\r\n");
    const auto cl = got.find("Content-Length: ");
    if (want == std::string::npos && head_end != std::string::npos && cl != std::string::npos)
      want = head_end + 4 + std::stoul(got.substr(cl + 16));
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(c);
  return got;
}

TEST(ReportHttp, OnlyTheHostSendsAndReadsDiagnostics) {
  ServerProcess srv;
  const std::string k = pairing_token(srv.data_dir());
  // An empty token would be found at position 0 of any text and fail the last check below for the
  // wrong reason.
  ASSERT_FALSE(k.empty());
  const Response phone_diag = fetch(srv.port(), "GET", "/diag/report?k=" + k, "", {}, "127.0.0.2");
  EXPECT_EQ(phone_diag.status, 403);
  EXPECT_EQ(phone_diag.body, "{}");
  EXPECT_EQ(fetch(srv.port(), "POST", "/report/send?k=" + k, R"({"text": "x"})", {{"Content-Type", "application/json"}},
                  "127.0.0.2")
                .status,
            403);
  const Response diag = fetch(srv.port(), "GET", "/diag/report");
  ASSERT_EQ(diag.status, 200);
  const std::string text = Json::parse(diag.body)["text"];
  EXPECT_EQ(text.rfind("Tessarine ", 0), 0u);
  EXPECT_NE(text.find("demo on"), std::string::npos);
  EXPECT_EQ(text.find(k), std::string::npos);
}

TEST(ReportHttp, OversizedBodyIsNotReadAndEndsTheConnection) {
  ServerProcess srv;
  Connection c(srv.port());
  // Only the first 10 bytes of the declared 100001 follow, so a server that waited for the whole
  // body would not answer here.
  c.send_raw(
      "POST /report/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 100001\r\n\r\n{\"text\": \"");
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body), (Json{{"ok", 0}, {"reason", "empty"}}));
  // On a connection kept open, the unread body bytes would be taken for the next request.
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(ReportHttp, SendsToTheConfiguredReceiver) {
  int port = 0;
  // The socket exists before the server starts because its port goes into the URL.
  const int fd = listen_loopback(&port);
  ASSERT_GE(fd, 0);
  ServerProcess::Options o;
  o.env["TESSARINE_REPORT_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/api/report";
  ServerProcess srv(o);
  std::string got;
  // The server's answer depends on the receiver's, so the receiver needs its own thread while
  // fetch blocks.
  std::thread receiver([&] { got = answer_once(fd, 503); });
  const Response r =
      fetch(srv.port(), "POST", "/report/send", R"({"kind": "bug", "text": "cards froze", "diag": false})",
            {{"Content-Type", "application/json"}});
  // The join also makes got readable here, since the thread writes it without a lock.
  receiver.join();
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  // The receiver's 503 reaches the client as a 200 with a reason in the body.
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", 0}, {"reason", "unavailable"}}));
  EXPECT_EQ(got.rfind("POST /api/report HTTP/1.1\r\n", 0), 0u) << got;
  const Json body = Json::parse(got.substr(got.find("\r\n\r\n") + 4));
  // The kind sent as "bug" arrives as "problem", and the diag flag is not passed on.
  EXPECT_EQ(body["kind"], "problem");
  EXPECT_EQ(body["text"], "cards froze");
  EXPECT_FALSE(body.contains("diag"));
}

}  // namespace
}  // namespace tess::testing
