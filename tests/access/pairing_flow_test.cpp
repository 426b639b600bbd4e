// The integration pairing handshake as an integration runs it, over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/modules.h"
#include "core/settings_file.h"
#include "http/pairing.h"
#include "tests/access/world.h"

namespace tess::http {
namespace {

using test::Call;
using test::url_encode;

std::atomic<double> NOW{1'800'000'000.0};
double test_now() {
  return NOW.load();
}

class PairingFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<test::World>(app::register_all_routes);
    NOW = 1'800'000'000.0;
    set_pair_clock_for_tests(test_now);
  }
  void TearDown() override {
    set_pair_clock_for_tests(nullptr);
    world_.reset();
  }

  Json call(const std::string& method, const std::string& target, const std::string& from = "127.0.0.1",
            int* status = nullptr) {
    auto r = test::http(world_->port(), method, target, Call{from});
    if (status) *status = r.status;
    return r.body.empty() ? Json() : Json::parse(r.body);
  }
  Json ask(const std::string& from, const std::string& nonce, const std::string& code, int* status,
           const std::string& scopes = "labels, IDENTIFY,bogus,", const std::string& name = "Deck <Plug-in> #1") {
    return call("POST",
                "/pair/request?name=" + url_encode(name) + "&code=" + code + "&nonce=" + url_encode(nonce) +
                    "&scopes=" + url_encode(scopes),
                from, status);
  }
  Json poll(const std::string& id, const std::string& nonce) {
    return call("GET", "/pair/poll?id=" + id + "&nonce=" + url_encode(nonce), "127.0.0.3");
  }
  Json apps() { return settings::load("apps.json").value_or(Json::object()); }

  std::unique_ptr<test::World> world_;
  const std::string nonce_ = "a-random-nonce-of-some-length";
};

TEST_F(PairingFlow, ApprovedTokenIsCollectedOnceAndOpensItsScopes) {
  Json hello = call("GET", "/hello", "127.0.0.3");
  EXPECT_EQ(hello["app"], "Tessarine");
  EXPECT_EQ(hello["pair"], 1);
  EXPECT_TRUE(hello.contains("version") && hello.contains("name"));

  int status = 0;
  Json bad = ask("127.0.0.3", nonce_, "12", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad["error"], "need a 4-digit code and a nonce");
  ask("127.0.0.3", "short", "1234", &status);
  EXPECT_EQ(status, 400);

  Json req = ask("127.0.0.3", nonce_, "4821", &status);
  ASSERT_EQ(status, 200) << req.dump();
  EXPECT_EQ(req["expires_in"], 60);
  std::string id = req["id"];
  EXPECT_EQ(id.size(), 16u);

  ask("127.0.0.4", "another-nonce-of-length", "1111", &status);
  EXPECT_EQ(status, 409);

  EXPECT_EQ(poll(id, "the-wrong-nonce-000")["state"], "unknown");
  EXPECT_EQ(poll(id, nonce_)["state"], "pending");
  Json view = pair_pending_view();
  EXPECT_EQ(view, (Json{{"id", id},
                        {"name", "Deck Plug-in 1"},
                        {"ip", "127.0.0.3"},
                        {"code", "4821"},
                        {"scopes", {"identify", "labels"}}}));

  call("POST", "/pair/decide?id=" + id + "&ok=1", "127.0.0.3", &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1")["ok"], 1);
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1")["ok"], 0);
  EXPECT_TRUE(pair_pending_view().is_null());

  Json got = poll(id, nonce_);
  ASSERT_EQ(got["state"], "approved");
  std::string token = got["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(got["scopes"], (Json{"identify", "labels"}));
  EXPECT_EQ(poll(id, nonce_)["state"], "unknown");

  // Only the hash is kept.
  Json stored = apps();
  ASSERT_EQ(stored.size(), 1u);
  const std::string app_id = stored.begin().key();
  const Json entry = stored.begin().value();
  EXPECT_EQ(app_id.size(), 12u);
  EXPECT_EQ(entry["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(entry["ip"], "127.0.0.3");
  EXPECT_EQ(entry["scopes"], (Json{"identify", "labels"}));
  EXPECT_EQ(to_json_text(stored).find(token), std::string::npos);
  EXPECT_EQ(
      paired_apps(),
      (Json::array({Json{
          {"id", app_id}, {"name", "Deck Plug-in 1"}, {"ip", "127.0.0.3"}, {"scopes", {"identify", "labels"}}}})));

  // The token reads and opens its scopes.
  call("GET", "/status?k=" + url_encode(token), "127.0.0.3", &status);
  EXPECT_EQ(status, 200);
  call("POST", "/identify?k=" + url_encode(token), "127.0.0.3", &status);
  EXPECT_EQ(status, 200);
  Json refused = call("POST", "/linecheck/start?k=" + url_encode(token), "127.0.0.3", &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(refused["error"], "Pair with the QR code to make changes");

  EXPECT_EQ(call("POST", "/pair/revoke?id=" + app_id)["ok"], 1);
  EXPECT_TRUE(apps().empty());
  call("GET", "/status?k=" + url_encode(token), "127.0.0.3", &status);
  EXPECT_EQ(status, 403);
}

TEST_F(PairingFlow, APhoneWithoutACameraIsApprovedOnTheHost) {
  int status = 0;
  call("GET", "/status", "127.0.0.3", &status);
  EXPECT_EQ(status, 403);
  Json req = ask("127.0.0.3", nonce_, "4821", &status, "phone", "Phone");
  ASSERT_EQ(status, 200) << req.dump();
  const std::string id = req["id"];
  // The host sees a phone and the code the phone shows.
  const Json view = pair_pending_view();
  EXPECT_EQ(view["phone"], true);
  EXPECT_EQ(view["code"], "4821");
  EXPECT_EQ(view["scopes"], Json::array());
  call("POST", "/pair/decide?id=" + id + "&ok=1", "127.0.0.3", &status);
  EXPECT_EQ(status, 403);  // not the phone itself
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1")["ok"], 1);
  EXPECT_EQ(poll(id, "the-wrong-nonce-000")["state"], "unknown");
  const Json got = poll(id, nonce_);
  ASSERT_EQ(got["state"], "approved");
  EXPECT_EQ(got["phone"], 1);
  EXPECT_EQ(got["token"], remote_token());  // the token the QR code carries
  EXPECT_EQ(poll(id, nonce_)["state"], "unknown");
  EXPECT_TRUE(apps().empty());  // a phone is not an app
  call("GET", "/status?k=" + url_encode(got["token"]), "127.0.0.3", &status);
  EXPECT_EQ(status, 200);
  // A phone may change the show, unlike an app without scopes.
  call("POST", "/identify?k=" + url_encode(got["token"]), "127.0.0.3", &status);
  EXPECT_EQ(status, 200);
  // "phone" among other scopes is an app asking for those scopes, never the phone token.
  NOW = NOW + 11;
  const std::string mixed = ask("127.0.0.3", nonce_, "1111", &status, "phone,labels")["id"];
  ASSERT_EQ(status, 200);
  EXPECT_FALSE(pair_pending_view().contains("phone"));
  EXPECT_EQ(call("POST", "/pair/decide?id=" + mixed + "&ok=1")["ok"], 1);
  const Json app = poll(mixed, nonce_);
  EXPECT_NE(app["token"], remote_token());
  EXPECT_EQ(app["scopes"], Json{"labels"});
}

TEST_F(PairingFlow, DenialThenCoolDown) {
  int status = 0;
  std::string id = ask("127.0.0.3", nonce_, "1234", &status)["id"];
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=0")["ok"], 1);
  EXPECT_EQ(poll(id, nonce_)["state"], "denied");
  EXPECT_EQ(poll(id, nonce_)["state"], "unknown");
  EXPECT_TRUE(apps().empty());

  NOW = NOW + 299;
  Json again = ask("127.0.0.3", nonce_, "1234", &status);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(again["error"], "denied recently - try again in a few minutes");
  ask("127.0.0.4", nonce_, "1234", &status, "", "Other app");  // another address and name
  EXPECT_EQ(status, 200);
  NOW = NOW + 63;  // the other request has expired, the cool-down is over
  ask("127.0.0.3", nonce_, "1234", &status);
  EXPECT_EQ(status, 200);
}

TEST_F(PairingFlow, UncollectedApprovalExpiresAndTheAppGoes) {
  int status = 0;
  std::string id = ask("127.0.0.3", nonce_, "1234", &status)["id"];
  NOW = NOW + 59;
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1")["ok"], 1);
  EXPECT_EQ(apps().size(), 1u);
  NOW = NOW + 60;  // the approval gave the token a fresh 60 s
  EXPECT_EQ(poll(id, nonce_)["state"], "expired");
  EXPECT_TRUE(apps().empty());
  EXPECT_EQ(poll(id, nonce_)["state"], "unknown");
}

TEST_F(PairingFlow, PendingRequestExpires) {
  int status = 0;
  std::string id = ask("127.0.0.3", nonce_, "1234", &status)["id"];
  NOW = NOW + 60;
  EXPECT_TRUE(pair_pending_view().is_null());
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1")["ok"], 0);
  ask("127.0.0.4", "another-nonce-of-length", "1111", &status);  // an expired request blocks nobody
  EXPECT_EQ(status, 200);
  EXPECT_EQ(poll(id, nonce_)["state"], "unknown");
}

// An approval waits for its app; once it has expired uncollected, a new request replaces it
// and takes its app along: nobody holds that token.
TEST_F(PairingFlow, ReplacedUncollectedApprovalLeavesNoApp) {
  int status = 0;
  std::string id = ask("127.0.0.3", nonce_, "1234", &status)["id"];
  call("POST", "/pair/decide?id=" + id + "&ok=1");
  EXPECT_EQ(apps().size(), 1u);
  NOW = NOW + 50;
  ask("127.0.0.4", "another-nonce-of-length", "1111", &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(apps().size(), 1u);
  NOW = NOW + 10;
  ask("127.0.0.4", "another-nonce-of-length", "1111", &status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(apps().empty());
}

// A LAN client re-posting every 50 ms neither pushes out the waiting request nor takes the
// approval; it only earns 409 and 429 while the genuine app collects its token.
TEST_F(PairingFlow, RequestSpamNeitherTakesTheSlotNorTheApproval) {
  int status = 0;
  std::string id = ask("127.0.0.3", nonce_, "4821", &status)["id"];
  ASSERT_EQ(status, 200);
  int busy = 0, too_often = 0;
  auto spam = [&](int tries) {
    for (int i = 0; i < tries; ++i) {
      NOW = NOW + 0.05;
      Json r = ask("127.0.0.9", "spammer-nonce-0123456", "0000", &status, "", "Evil");
      if (status == 409)
        ++busy;
      else if (status == 429 && r["error"] == "asked too often - try again in a few seconds")
        ++too_often;
      else
        ADD_FAILURE() << status << " " << r.dump();
    }
  };
  spam(130);
  EXPECT_EQ(pair_pending_view()["id"], id);
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=1")["ok"], 1);
  spam(130);
  EXPECT_EQ(busy, 2);  // one request per 10 s got as far as the slot
  EXPECT_EQ(too_often, 258);
  Json got = poll(id, nonce_);
  EXPECT_EQ(got["state"], "approved");
  EXPECT_TRUE(got.contains("token"));
  EXPECT_EQ(apps().size(), 1u);
}

// A waiting request yields to a new one from its own address (the app starting over), at
// most once per 10 s; the old id is then unknown.
TEST_F(PairingFlow, SameAddressReplacesItsOwnRequest) {
  int status = 0;
  std::string first = ask("127.0.0.3", nonce_, "1234", &status)["id"];
  NOW = NOW + 9.9;
  Json again = ask("127.0.0.3", "a-second-nonce-of-length", "5678", &status);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(again["error"], "asked too often - try again in a few seconds");
  NOW = NOW + 0.1;
  std::string second = ask("127.0.0.3", "a-second-nonce-of-length", "5678", &status)["id"];
  ASSERT_EQ(status, 200);
  EXPECT_NE(second, first);
  EXPECT_EQ(pair_pending_view()["code"], "5678");
  EXPECT_EQ(poll(first, nonce_)["state"], "unknown");
  EXPECT_EQ(poll(second, "a-second-nonce-of-length")["state"], "pending");
}

// A denial cools down the address only: a stranger who asked under the genuine app's name
// does not lock that app out.
TEST_F(PairingFlow, DenialCoolsDownTheAddressNotTheName) {
  int status = 0;
  std::string id = ask("127.0.0.9", nonce_, "1234", &status, "", "Deck")["id"];
  ask("127.0.0.3", "the-genuine-nonce-0123", "4821", &status, "", "Stream");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(call("POST", "/pair/decide?id=" + id + "&ok=0")["ok"], 1);
  NOW = NOW + 10;
  Json r = ask("127.0.0.9", nonce_, "1234", &status, "", "Other");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(r["error"], "denied recently - try again in a few minutes");
  ask("127.0.0.10", "the-genuine-nonce-0123", "4821", &status, "", " deck ");
  EXPECT_EQ(status, 200);
}

// Re-asking every 10 s does not keep the one slot: the request keeps its first expiry, and
// an address whose request expired waits before it may hold the slot again.
TEST_F(PairingFlow, ReAskingCannotHoldTheSlot) {
  int status = 0;
  ask("127.0.0.9", nonce_, "1234", &status, "", "Squatter");
  ASSERT_EQ(status, 200);
  int genuine = 0;
  for (int t = 10; t <= 130; t += 10) {
    NOW = NOW + 10;
    ask("127.0.0.9", nonce_, "1234", &status, "", "Squatter");
    if (t == 65 - 5) EXPECT_EQ(status, 429) << "expired at 60 s, so it waits";
    if (t == 70) {
      ask("127.0.0.3", "the-genuine-nonce-0123", "4821", &genuine, "", "Deck");
      EXPECT_EQ(genuine, 200);
    }
  }
}

}  // namespace
}  // namespace tess::http
