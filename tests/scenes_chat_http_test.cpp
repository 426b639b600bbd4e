// Scenes and chat through the real binary: the host captures, a paired phone recalls and
// chats, another client sees the result in /status, and a restart keeps it all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const PHONE = "127.0.0.2";
const char* const KEY = "10.10.19.78:1";

// Sends a request with no body and returns the parsed answer, or a null json if the answer is
// empty. A wrong status records a failure but does not stop the test, and a body that is not JSON
// makes the parse throw.
json call(int port, const std::string& method, const std::string& target, const std::string& ip = "127.0.0.1",
          int want = 200) {
  Response r = fetch(port, method, target, "", {}, ip);
  EXPECT_EQ(r.status, want) << method << " " << target << " from " << ip;
  return r.body.empty() ? json() : json::parse(r.body);
}

TEST(ScenesChatBinary, PhoneRecallShowsEverywhereAndSurvivesARestart) {
  TempDir tmp;
  ServerProcess::Options o;
  o.data_dir = tmp.path / "data";
  {
    ServerProcess srv(o);
    const int port = srv.port();
    const std::string k = "k=" + pairing_token(o.data_dir);
    call(port, "POST", std::string("/label?key=") + KEY + "&name=Hamlet");
    EXPECT_EQ(call(port, "POST", "/snapshots/save?name=Act%201")["ok"], 1);
    // Renaming the card after Act 1 is saved makes the live label differ from that scene, so
    // finding Hamlet later proves the recall restored it.
    call(port, "POST", std::string("/label?key=") + KEY + "&name=Ghost");
    EXPECT_EQ(call(port, "POST", "/snapshots/save?name=Act%202&" + k, PHONE)["snapshots"]["Act 2"]["n"], 2);

    // A stranger on the LAN may neither read nor change the scenes.
    EXPECT_EQ(call(port, "POST", "/snapshots/load?name=Act%201", PHONE, 403)["error"],
              "Pair with the QR code to make changes");
    call(port, "GET", "/snapshots", PHONE, 403);

    // A third address reads the status before the recall, to give a revision to compare with.
    const json before = call(port, "GET", "/status?" + k, "127.0.0.3");
    json recalled = call(port, "POST", "/snapshots/load?name=Act%201&" + k, PHONE);
    EXPECT_EQ(recalled["ok"], 1);
    EXPECT_TRUE(recalled["view"].is_object());
    // Sends the old revision back. The recall must have raised it, so the answer has to carry the
    // labels again instead of static_same.
    const json after = call(
        port, "GET", "/status?rev=" + std::to_string(before["static_rev"].get<long long>()) + "&" + k, "127.0.0.3");
    EXPECT_FALSE(after.contains("static_same"));
    EXPECT_GT(after["static_rev"], before["static_rev"]);
    EXPECT_EQ(after["labels"][KEY], "Hamlet");
    // The extra parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(after["current_scene"], (json{{"name", "Act 1"}, {"n", 1}}));
    EXPECT_EQ(call(port, "GET", "/api/v1/state?" + k, "127.0.0.3")["scene"], (json{{"name", "Act 1"}, {"n", 1}}));
    const json listing = call(port, "GET", "/snapshots?" + k, PHONE);
    EXPECT_EQ(listing["current"], after["current_scene"]);
    EXPECT_EQ(listing["owner"], "manual");
    EXPECT_EQ(listing["allow_remote"], false);

    // Chat: the phone writes, the host reads; only the host may clear.
    json sent = call(port, "POST", "/chat/send?from=Stage%20Left&text=%20places%20please%20&" + k, PHONE);
    // The text is sent as " places please " and must come back without its outer spaces.
    EXPECT_EQ(sent["message"]["text"], "places please");
    EXPECT_EQ(sent["message"]["host"], false);
    call(port, "POST", "/chat/send?text=thanks");
    EXPECT_EQ(call(port, "POST", "/chat/clear?" + k, PHONE, 403)["error"], "Only on the Tessarine computer");
    // The phone's message has id 1 and the host's has id 2, so since=1 returns just the host's.
    json chat = call(port, "GET", "/chat?since=1&" + k, PHONE);
    ASSERT_EQ(chat["messages"].size(), 1u);
    EXPECT_EQ(chat["messages"][0]["host"], true);
    EXPECT_EQ(chat["last"], 2);
    EXPECT_EQ(call(port, "GET", "/status?" + k, PHONE)["chat"], (json{{"last", 2}}));
  }
  {
    // The first server went out of scope above. This one starts on the same data folder, so what
    // it reports was read from disk.
    ServerProcess srv(o);
    const json st = call(srv.port(), "GET", "/status");
    EXPECT_EQ(st["current_scene"], (json{{"name", "Act 1"}, {"n", 1}}));
    EXPECT_EQ(st["labels"][KEY], "Hamlet");
    EXPECT_EQ(st["chat"]["last"], 2);
    EXPECT_EQ(call(srv.port(), "POST", "/chat/clear"), (json{{"ok", 1}, {"last", 0}}));
    EXPECT_EQ(call(srv.port(), "GET", "/chat")["messages"], json::array());
  }
}

}  // namespace
}  // namespace tess::testing
