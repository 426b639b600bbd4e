// Who may call what, over every path of the access tables, through real HTTP.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "http/access_control.h"
#include "http/pairing.h"
#include "app/route_index.h"
#include "tests/access/world.h"

namespace tess::http {
namespace {

using test::Call;
using test::http;
using test::Reply;

// Every classified path answers "reached" once the gate lets it through, so the matrix
// never runs a real route (some of them reach outside equipment).
void probe_routes(RouteTable& routes) {
  for (const auto& rule : POST_PERM)
    routes.post(std::string(rule.path), [](Request& r) { r.send("reached", "text/plain"); });
  for (const auto& rule : GET_ACCESS)
    routes.get(std::string(rule.path), [](Request& r) { r.send("reached", "text/plain"); });
}

// An integration paired for the given scopes, through the handshake's own functions.
std::string pair_app(const std::string& scopes) {
  const std::string nonce = "nonce-for-the-matrix-" + scopes;
  auto [code, body] = pair_request("127.0.0.3", "Matrix", "1234", nonce, scopes);
  EXPECT_EQ(code, 200) << body.dump();
  std::string id = body["id"];
  EXPECT_TRUE(pair_decide(id, true));
  Json polled = pair_poll(id, nonce);
  EXPECT_EQ(polled["state"], "approved");
  return polled["token"];
}

struct Caller {
  std::string name;
  std::string from;
  std::string k;
  std::string origin;
  std::set<std::string> scope_posts;  // for integrations: the POSTs their scopes open
  bool is_app = false;
};

struct Expect {
  int status;
  std::string body;
};

const std::map<std::string, Expect> LOOPBACK_REFUSALS = {
    {"/events", {403, ""}},      {"/startup", {200, R"({"pending": false})"}}, {"/update/check", {403, "{}"}},
    {"/host/label", {200, "{}"}}, {"/net/firewall", {200, "{}"}},               {"/diag/report", {403, "{}"}},
};
const std::set<std::string> LOCAL_PAGE_POSTS_EXPECTED = {"/ui/command", "/identify", "/linecheck/start",
                                                         "/linecheck/stop"};

std::string error_json(const char* text) { return to_json_text(Json{{"ok", 0}, {"error", text}}); }

Expect expect_post(const Caller& c, PostClass cls, const std::string& path) {
  const Expect reached{200, "reached"};
  if (cls == PostClass::open) return reached;
  bool host = c.from == "127.0.0.1" && c.origin.empty();
  bool local_page = c.from == "127.0.0.1" && !c.origin.empty();
  if (host) return reached;
  if (cls == PostClass::host) return {403, error_json(HOST_ONLY_ERROR)};
  if (local_page && LOCAL_PAGE_POSTS_EXPECTED.count(path)) return reached;
  if (c.name == "lan with token") return reached;
  if (c.is_app && c.scope_posts.count(path)) return reached;
  return {403, error_json(PAIR_ERROR)};
}

Expect expect_get(const Caller& c, GetClass cls, const std::string& path) {
  const Expect reached{200, "reached"};
  bool host = c.from == "127.0.0.1" && c.origin.empty();
  bool local_page = c.from == "127.0.0.1" && !c.origin.empty();
  bool token = c.name == "lan with token";
  switch (cls) {
    case GetClass::open: return reached;
    case GetClass::reader: return host || local_page || token || c.is_app ? reached : Expect{403, ""};
    case GetClass::paired: return host || token ? reached : Expect{403, ""};
    case GetClass::loopback: return host ? reached : LOOPBACK_REFUSALS.at(path);
  }
  return {0, ""};
}

std::string with_k(const std::string& path, const std::string& k) {
  return k.empty() ? path : path + "?k=" + test::url_encode(k);
}

Call call_for(const Caller& c) {
  Call call;
  call.from = c.from;
  if (!c.origin.empty()) call.headers.push_back({"Origin", c.origin});
  return call;
}

TEST(AccessMatrix, EveryPathForEveryCaller) {
  test::World world(probe_routes);
  std::vector<Caller> callers = {
      {"host", "127.0.0.1", "", "", {}},
      {"lan", "127.0.0.2", "", "", {}},
      {"lan with token", "127.0.0.2", remote_token(), "", {}},
      {"app identify", "127.0.0.3", pair_app("identify"), "", {"/identify"}, true},
      {"app linecheck", "127.0.0.3", pair_app("linecheck"), "", {"/linecheck/start", "/linecheck/stop"}, true},
      {"app labels", "127.0.0.3", pair_app("labels"), "", {"/label"}, true},
      {"app no scope", "127.0.0.3", pair_app(""), "", {}, true},
      {"local page null", "127.0.0.1", "", "null", {}},
      {"local page file", "127.0.0.1", "", "file://", {}},
  };
  for (const auto& c : callers) {
    for (const auto& rule : POST_PERM) {
      std::string path(rule.path);
      Reply r = http(world.port(), "POST", with_k(path, c.k), call_for(c));
      Expect e = expect_post(c, rule.cls, path);
      EXPECT_EQ(r.status, e.status) << c.name << " POST " << path;
      EXPECT_EQ(r.body, e.body) << c.name << " POST " << path;
      EXPECT_EQ(r.headers["access-control-allow-origin"], "*") << c.name << " POST " << path;
    }
    for (const auto& rule : GET_ACCESS) {
      std::string path(rule.path);
      Reply r = http(world.port(), "GET", with_k(path, c.k), call_for(c));
      Expect e = expect_get(c, rule.cls, path);
      EXPECT_EQ(r.status, e.status) << c.name << " GET " << path;
      EXPECT_EQ(r.body, e.body) << c.name << " GET " << path;
    }
    Reply unknown = http(world.port(), "POST", with_k("/no/such/route", c.k), call_for(c));
    bool host = c.from == "127.0.0.1" && c.origin.empty();
    EXPECT_EQ(unknown.status, host ? 404 : 403) << c.name;
    EXPECT_EQ(unknown.body, host ? "" : error_json(HOST_ONLY_ERROR)) << c.name;
  }
}

// Cases the access rules were written for, each checked on its own.
TEST(AccessMatrix, NamedCases) {
  test::World world(probe_routes);
  const std::string token = remote_token();
  auto post = [&](const std::string& path, const std::string& from, const std::string& k) {
    return http(world.port(), "POST", with_k(path, k), Call{from}).status;
  };
  for (const char* path : {"/host/label", "/show/save", "/pair/decide", "/rf/scpi", "/toggle", "/remote/allow",
                           "/console/config", "/sennheiser/config", "/thresholds", "/devices/purge", "/unknown"})
    EXPECT_EQ(post(path, "127.0.0.2", token), 403) << path;
  EXPECT_EQ(post("/label", "127.0.0.2", token), 200);
  EXPECT_EQ(post("/photo", "127.0.0.2", token), 200);

  std::string app = pair_app("identify,labels");
  EXPECT_EQ(post("/label", "127.0.0.3", app), 200);
  EXPECT_EQ(post("/identify", "127.0.0.3", app), 200);
  for (const char* path : {"/linecheck/start", "/group", "/host/label", "/toggle", "/ui/command"})
    EXPECT_EQ(post(path, "127.0.0.3", app), 403) << path;
  EXPECT_EQ(http(world.port(), "GET", with_k("/status", app), Call{"127.0.0.3"}).status, 200);
  EXPECT_EQ(http(world.port(), "GET", with_k("/status", app + "x"), Call{"127.0.0.3"}).status, 403);
  EXPECT_EQ(http(world.port(), "GET", with_k("/events", token), Call{"127.0.0.2"}).status, 403);
}

TEST(AccessMatrix, PublicNameInHostIsRefusedOnEveryRoute) {
  test::World world(probe_routes);
  for (const char* host : {"tessarine.example.com", "tessarine.example.com:1176", "127.0.0.1.nip.io:1176"}) {
    Call call{"127.0.0.1", host};
    for (const auto& rule : POST_PERM) {
      Reply r = http(world.port(), "POST", std::string(rule.path), call);
      EXPECT_EQ(r.status, 421) << host << " POST " << rule.path;
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers.count("access-control-allow-origin"));
    }
    for (const auto& rule : GET_ACCESS) {
      Reply r = http(world.port(), "GET", with_k(std::string(rule.path), remote_token()), call);
      EXPECT_EQ(r.status, 421) << host << " GET " << rule.path;
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(AccessMatrix, ForeignOriginIsRefusedOnEveryRoute) {
  test::World world(probe_routes);
  Call call{"127.0.0.1", std::nullopt, {{"Origin", "https://evil.example.com"}}};
  for (const auto& rule : POST_PERM) {
    Reply r = http(world.port(), "POST", std::string(rule.path), call);
    EXPECT_EQ(r.status, 403) << rule.path;
    EXPECT_EQ(r.body, "") << rule.path;
    EXPECT_FALSE(r.headers.count("access-control-allow-origin"));
  }
  for (const auto& rule : GET_ACCESS) {
    Reply r = http(world.port(), "GET", std::string(rule.path), call);
    EXPECT_EQ(r.status, 403) << rule.path;
    EXPECT_EQ(r.body, "") << rule.path;
  }
  Reply same = http(world.port(), "POST", "/toggle",
                    Call{"127.0.0.1", "stage-pc.local:1176", {{"Origin", "http://Stage-PC.local:1176"}}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.headers["access-control-allow-origin"], "*");
  Reply none = http(world.port(), "GET", "/status", Call{"127.0.0.1", ""});  // an empty Host
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.headers["access-control-allow-origin"], "*");
}

// Every route any module registers has its access class in the tables.
TEST(AccessTables, EveryRegisteredRouteIsClassified) {
  RouteTable routes;
  app::register_all_routes(routes);
  std::set<std::string_view> posts;
  for (const auto& rule : POST_PERM) posts.insert(rule.path);
  for (const auto& path : routes.get_paths()) EXPECT_NE(get_rule(path), nullptr) << "GET " << path;
  for (const auto& path : routes.upgrade_paths()) EXPECT_NE(get_rule(path), nullptr) << "upgrade " << path;
  for (const auto& path : routes.post_paths()) EXPECT_TRUE(posts.count(path)) << "POST " << path;
  EXPECT_FALSE(routes.post_paths().empty());
}

}  // namespace
}  // namespace tess::http
