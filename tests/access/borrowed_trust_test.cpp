// Web pages in a browser on the host that are not the host's own dashboard, against the
// real routes: they must not borrow the host's trust, and a local page reads as a phone.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/modules.h"
#include "backends/live_set.h"
#include "http/access_control.h"
#include "http/pairing.h"
#include "tests/access/world.h"

namespace tess::http {
namespace {

using test::Call;
using test::url_encode;

std::atomic<int> GEAR_CALLS{0};

// Every route, except that the two that switch to live mode or write into the gear only
// count their calls here.
void routes_without_gear(RouteTable& routes) {
  app::register_all_routes(routes);
  for (const char* path : {"/toggle", "/gear/writenames"})
    routes.replace_handler("POST", path, [](Request& r) {
      ++GEAR_CALLS;
      r.send_json(Json{{"ok", 1}});
    });
}

class BorrowedTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    GEAR_CALLS = 0;
    backends::set_demo(true);
    world_ = std::make_unique<test::World>(routes_without_gear);
  }
  void TearDown() override {
    world_.reset();
    backends::set_demo(false);
  }
  test::Reply call(const std::string& method, const std::string& target, const std::string& host,
                   const std::string& origin) {
    Call c{"127.0.0.1", host};
    if (!origin.empty()) c.headers.push_back({"Origin", origin});
    return test::http(world_->port(), method, target, c);
  }
  std::string here() const { return "127.0.0.1:" + std::to_string(world_->port()); }
  std::string at_port(std::string text) const {
    if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(world_->port()));
    return text;
  }

  std::unique_ptr<test::World> world_;
};

std::string error_json(const char* text) {
  return to_json_text(Json{{"ok", 0}, {"error", text}});
}

TEST_F(BorrowedTrust, PagesOfOtherOriginsCannotActAsTheHost) {
  auto [code, asked] = pair_request("127.0.0.3", "Deck", "4821", "a-nonce-of-enough-length", "labels");
  ASSERT_EQ(code, 200);
  const std::string id = asked["id"];
  struct Page {
    const char* host;  // "{port}" is the server's port; nullptr is our own address
    const char* origin;
  } pages[] = {
      {nullptr, "http://192.168.1.20:8080"},
      {nullptr, "http://169.254.169.254"},
      {nullptr, "http://[fe80::1]"},
      {nullptr, "http://100.64.0.1"},
      {nullptr, "http://127.0.0.1:8080"},
      {"evil.local:{port}", "http://evil.local:{port}"},
      {"evil.local:{port}", ""},  // the GETs a browser sends without Origin
  };
  for (const auto& p : pages) {
    const std::string host = p.host ? at_port(p.host) : here();
    const std::string origin = at_port(p.origin);
    const std::string what = host + " / " + origin;
    EXPECT_EQ(call("GET", "/status", host, origin).status, 403) << what;
    // With the phone's token it reads what a phone reads, never the pairing request.
    auto phone = call("GET", "/status?k=" + url_encode(remote_token()), host, origin);
    ASSERT_EQ(phone.status, 200) << what;
    Json status = Json::parse(phone.body);
    EXPECT_FALSE(status.contains("pair_pending")) << what;
    EXPECT_EQ(status["host"], false) << what;
    for (const std::string& post : {"/pair/decide?id=" + id + "&ok=1", std::string("/toggle?demo=0"),
                                    std::string("/host/label?name=Evil"), std::string("/gear/writenames?on=1")}) {
      auto r = call("POST", post, host, origin);
      EXPECT_EQ(r.status, 403) << what << " POST " << post;
      EXPECT_EQ(r.body, error_json(HOST_ONLY_ERROR)) << what << " POST " << post;
    }
  }
  EXPECT_EQ(GEAR_CALLS, 0);
  EXPECT_EQ(pair_pending_view()["id"], id);  // still waiting for the operator
  EXPECT_NE(Json::parse(call("GET", "/host/label", here(), "").body)["name"], "Evil");

  // A public name that resolves to us is refused before any of this.
  const std::string rebound = "tessarine.example.com:" + std::to_string(world_->port());
  EXPECT_EQ(call("GET", "/status", rebound, "http://" + rebound).status, 421);

  // The dashboard itself, under either loopback name, keeps the host's trust.
  const std::string by_name = "localhost:" + std::to_string(world_->port());
  auto dashboard = call("GET", "/status", by_name, "http://" + by_name);
  ASSERT_EQ(dashboard.status, 200);
  EXPECT_EQ(Json::parse(dashboard.body)["pair_pending"]["id"], id);
  EXPECT_EQ(call("POST", "/toggle?demo=1", here(), "http://" + here()).status, 200);
  EXPECT_EQ(GEAR_CALLS, 1);
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1", here(), "http://" + here()).body, R"({"ok": 1})");
}

TEST_F(BorrowedTrust, LocalPageReadsTheFeedAsAPhone) {
  for (const char* origin : {"file://", "file:///plugin/index.html"}) {
    for (const char* path : {"/status", "/api/v1/state", "/meters"}) {
      auto r = call("GET", path, here(), origin);
      EXPECT_EQ(r.status, 200) << origin << " " << path;
      EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    }
    Json status = Json::parse(call("GET", "/status", here(), origin).body);
    EXPECT_EQ(status["host"], false);
    for (const char* key : {"pair_pending", "paired_apps", "rf_net"}) EXPECT_FALSE(status.contains(key)) << key;
    EXPECT_EQ(status["location"], Json::object());
    EXPECT_EQ(Json::parse(call("GET", "/api/v1/state", here(), origin).body)["api"], 1);
  }
  // The host-only GETs stay the host's.
  EXPECT_EQ(call("GET", "/events", here(), "null").status, 403);
  EXPECT_EQ(call("GET", "/startup?consume=1", here(), "null").body, R"({"pending": false})");
}

// A sandboxed frame of any web page says "null": it reads the feed only as a stranger does,
// and a pairing request it files tells the operator which page asked.
TEST_F(BorrowedTrust, NullOriginIsAStrangerAndItsPairingRequestSaysWhereItCameFrom) {
  for (const char* path : {"/status", "/api/v1/state", "/meters", "/events"})
    EXPECT_EQ(call("GET", path, here(), "null").status, 403) << path;
  const std::string nonce = "frame-nonce-0123456789ab";
  for (const auto& [origin, shown] : std::vector<std::pair<std::string, std::string>>{
           {"http://192.168.1.66:8000", "a web page (http://192.168.1.66:8000) in this computer's browser"},
           {"null", "a web page (null) in this computer's browser"}}) {
    reset_pairing_for_tests();
    load_remote_token();
    auto asked = call("POST", "/pair/request?name=Deck&code=1234&nonce=" + nonce, here(), origin);
    ASSERT_EQ(asked.status, 200) << asked.body;
    const std::string page = "http://" + here();
    Json st = Json::parse(call("GET", "/status", here(), page).body);
    EXPECT_EQ(st["pair_pending"]["from"], shown) << origin;
  }
}

// A plug-in page pairs through the open routes and then posts what its scopes cover.
TEST_F(BorrowedTrust, LocalPagePostsOnlyWhatItsScopesCover) {
  for (const char* post : {"/ui/command?action=reload&card=", "/identify?key=10.0.0.5:1", "/linecheck/start",
                           "/linecheck/stop", "/label?key=10.0.0.5:1&name=X"}) {
    auto r = call("POST", post, here(), "file://");
    EXPECT_EQ(r.status, 403) << post;
    EXPECT_EQ(r.body, error_json(PAIR_ERROR)) << post;
  }
  const std::string nonce = "plug-in-nonce-0123456789";
  auto asked = call("POST", "/pair/request?name=Deck&code=1234&nonce=" + nonce + "&scopes=linecheck", here(), "null");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = Json::parse(asked.body)["id"];
  EXPECT_EQ(Json::parse(call("GET", "/pair/poll?id=" + id + "&nonce=" + nonce, here(), "null").body)["state"],
            "pending");
  ASSERT_TRUE(pair_decide(id, true));
  Json got = Json::parse(call("GET", "/pair/poll?id=" + id + "&nonce=" + nonce, here(), "null").body);
  ASSERT_EQ(got["state"], "approved");
  const std::string k = "&k=" + url_encode(got["token"].get<std::string>());
  EXPECT_EQ(call("POST", "/linecheck/start?x=1" + k, here(), "null").status, 200);
  EXPECT_EQ(call("POST", "/linecheck/stop?x=1" + k, here(), "null").status, 200);
  EXPECT_EQ(call("POST", "/ui/command?action=reload" + k, here(), "null").status, 403);
  EXPECT_EQ(call("POST", "/identify?key=10.0.0.5:1" + k, here(), "null").status, 403);
}

}  // namespace
}  // namespace tess::http
