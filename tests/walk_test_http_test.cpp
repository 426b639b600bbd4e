// The walk test through the real binary in demo mode: a paired phone starts it and drops
// markers, the host reads them, and kill -9 keeps what was flushed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A second loopback address, so the server sees a caller other than the host.
const char* const PHONE = "127.0.0.2";

// A wrong status is recorded but does not stop the test. A body that does not start with "{" comes
// back as null JSON instead of being parsed.
json call(int port, const std::string& method, const std::string& target, const std::string& ip = "127.0.0.1",
          int want = 200) {
  Response r = fetch(port, method, target, "", {}, ip);
  EXPECT_EQ(r.status, want) << method << " " << target << " from " << ip << ": " << r.body;
  return r.body.empty() || r.body[0] != '{' ? json() : json::parse(r.body);
}

TEST(WalkTestBinary, PhoneMarkersReachTheHostAndAKillKeepsTheFlushedPart) {
  TempDir tmp;
  ServerProcess::Options o;
  // Kept outside the server's own temporary folder, which its destructor removes, so the second
  // server can open the same data.
  o.data_dir = tmp.path / "data";
  std::string id;
  {
    ServerProcess srv(o);
    const int port = srv.port();
    // The constructor returned only after "/" answered, so the server has started by the time its
    // token is read.
    const std::string k = "k=" + pairing_token(o.data_dir);
    call(port, "POST", "/walk/start?keys=10.10.21.10:1", PHONE, 403);  // not paired: refused
    json started = call(port, "POST", "/walk/start?keys=10.10.21.10:1,10.10.21.10:2&from=Walker&" + k, PHONE);
    ASSERT_EQ(started["ok"], 1);
    id = started["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call(port, "POST", "/walk/marker?text=stage%20left&from=Walker&" + k, PHONE)["text"], "stage left");
    EXPECT_EQ(call(port, "GET", "/walk?" + k, PHONE)["state"]["recording"], true);
    call(port, "POST", "/walk/delete?id=" + id + "&" + k, PHONE, 403);  // deleting is the host's
    // With the 300 ms above this makes about 2.5 s of recording, enough for two flushes at one a
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // SIGKILL cannot be handled, so the server gets no chance to save anything more on its way
    // out.
    srv.signal(SIGKILL);
    // Reaps the process, so the next server does not share the folder with a live one.
    srv.wait_exit(5000);
  }
  ServerProcess srv(o);
  const int port = srv.port();
  const json list = call(port, "GET", "/walk");
  ASSERT_EQ(list["recordings"].size(), 1u);
  EXPECT_EQ(list["state"]["recording"], false);
  // Flushed every second: at least the first two seconds are there.
  EXPECT_GE(list["recordings"][0]["length"].get<double>(), 1.9);
  const json rec = call(port, "GET", "/walk/data?id=" + id);
  EXPECT_GE(rec["t"].size(), 19u);
  // The kill left the recording without an end, and reading it back does not invent one.
  EXPECT_EQ(rec["end"], nullptr);
  ASSERT_EQ(rec["markers"].size(), 1u);
  EXPECT_EQ(rec["markers"][0]["by"], "Walker");
  Response csv = fetch(port, "GET", "/walk/csv?id=" + id, "", {}, "127.0.0.1");
  EXPECT_EQ(csv.status, 200);
  EXPECT_NE(csv.body.find("stage left"), std::string::npos);
  // An id that climbs out of the recordings must be unknown, even though the server keeps
  // remote_token.json in its data folder.
  call(port, "GET", "/walk/data?id=../remote_token", "127.0.0.1", 404);
  EXPECT_EQ(call(port, "POST", "/walk/delete?id=" + id)["ok"], 1);
  // The list must be an empty array after the delete, not null or absent.
  EXPECT_EQ(call(port, "GET", "/walk")["recordings"], json::array());
}

}  // namespace
}  // namespace tess::testing
