// Who may call what, over every path of the access tables, through real HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "app/modules.h"
#include "http/access_control.h"
#include "http/pairing.h"
#include "tests/access/world.h"

namespace tess::http {
namespace {

using test::Call;
using test::http;
using test::Reply;

// Every route the modules register, with its access class.
const RouteTable& all_routes() {
  static const RouteTable* table = [] {
    auto* t = new RouteTable;
    app::register_all_routes(*t);
    return t;
  }();
  return *table;
}

// The POST routes, and the GET routes with the upgrade paths (which a plain GET reaches too).
struct Rule {
  std::string path;
  Access::Class cls;
};
std::vector<Rule> rules(bool post) {
  std::vector<Rule> out;
  for (const Route& r : all_routes().routes())
    if ((r.method == "POST") == post) out.push_back({r.path, r.access.cls});
  return out;
}
const std::vector<Rule>& POST_RULES() {
  static const std::vector<Rule> r = rules(true);
  return r;
}
const std::vector<Rule>& GET_RULES() {
  static const std::vector<Rule> r = rules(false);
  return r;
}

// Every classified path answers "reached" once the gate lets it through, so the matrix
// never runs a real route (some of them reach outside equipment).
void probe_routes(RouteTable& routes) {
  const Handler reached = [](Request& r) { r.send("reached", "text/plain"); };
  for (const Route& r : all_routes().routes()) {
    if (r.method == "POST")
      routes.post(r.path, r.access, reached);
    else
      routes.get(r.path, r.access, reached);
  }
}

// An integration paired for the given scopes, through the handshake's own functions. Each
// asks from an address of its own: one address may ask only so often.
std::string pair_app(const std::string& scopes) {
  static int serial = 0;
  const std::string nonce = "nonce-for-the-matrix-" + scopes;
  auto [code, body] = pair_request("10.9.0." + std::to_string(++serial), "Matrix", "1234", nonce, scopes);
  EXPECT_EQ(code, 200) << body.dump();
  std::string id = body["id"];
  EXPECT_TRUE(pair_decide(id, true));
  Json polled = pair_poll(id, nonce);
  EXPECT_EQ(polled["state"], "approved");
  return polled["token"];
}

// What the server should make of a caller: the host itself, a local page, or anybody else.
enum class Is { host, local_page, lan };

struct Caller {
  std::string name;
  std::string from;
  std::string k;
  std::string origin;
  Is is = Is::lan;
  bool pairing_token = false;
  std::set<std::string> scope_posts;  // for integrations: the POSTs their scopes open
  bool is_app = false;
  std::optional<std::string> host;  // the Host header; "{port}" stands for the server's port
};

struct Expect {
  int status;
  std::string body;
};

const std::map<std::string, Expect> LOOPBACK_REFUSALS = {
    {"/events", {403, ""}},         {"/startup", {200, R"({"pending": false})"}},
    {"/update/check", {403, "{}"}}, {"/host/label", {200, "{}"}},
    {"/net/firewall", {200, "{}"}}, {"/net/firewall/lan", {200, "{}"}},
    {"/diag/report", {403, "{}"}},  {"/site/settings", {403, "{}"}},
};

std::string error_json(const char* text) {
  return to_json_text(Json{{"ok", 0}, {"error", text}});
}

Expect expect_post(const Caller& c, Access::Class cls, const std::string& path) {
  const Expect reached{200, "reached"};
  if (cls == Access::open || c.is == Is::host) return reached;
  if (cls == Access::host) return {403, error_json(HOST_ONLY_ERROR)};
  if (c.pairing_token || (c.is_app && c.scope_posts.count(path))) return reached;
  return {403, error_json(PAIR_ERROR)};
}

Expect expect_get(const Caller& c, Access::Class cls, const std::string& path) {
  const Expect reached{200, "reached"};
  bool host = c.is == Is::host;
  switch (cls) {
    case Access::open:
      return reached;
    case Access::reader:
      return host || c.is == Is::local_page || c.pairing_token || c.is_app ? reached : Expect{403, ""};
    case Access::paired:
      return host || c.pairing_token ? reached : Expect{403, ""};
    case Access::host:
      return host ? reached : LOOPBACK_REFUSALS.at(path);
  }
  return {0, ""};
}

std::string with_k(const std::string& path, const std::string& k) {
  return k.empty() ? path : path + "?k=" + test::url_encode(k);
}

Call call_for(const Caller& c, int port) {
  Call call;
  call.from = c.from;
  if (c.host) {
    std::string h = *c.host;
    if (auto at = h.find("{port}"); at != std::string::npos) h.replace(at, 6, std::to_string(port));
    call.host = h;
  }
  if (!c.origin.empty()) {
    std::string o = c.origin;
    if (auto at = o.find("{port}"); at != std::string::npos) o.replace(at, 6, std::to_string(port));
    call.headers.push_back({"Origin", o});
  }
  return call;
}

TEST(AccessMatrix, EveryPathForEveryCaller) {
  test::World world(probe_routes);
  const std::string token = remote_token();
  const std::string app_identify = pair_app("identify"), app_linecheck = pair_app("linecheck");
  const std::set<std::string> linecheck = {"/linecheck/start", "/linecheck/stop"};
  const std::string here = "127.0.0.1:{port}";
  std::vector<Caller> callers = {
      {"host", "127.0.0.1", "", "", Is::host},
      {"host page", "127.0.0.1", "", "http://127.0.0.1:{port}", Is::host, false, {}, false, here},
      {"host page by name", "127.0.0.1", "", "http://localhost:{port}", Is::host, false, {}, false, "localhost:{port}"},
      {"lan", "127.0.0.2", "", "", Is::lan},
      {"lan with token", "127.0.0.2", token, "", Is::lan, true},
      {"app identify", "127.0.0.3", app_identify, "", Is::lan, false, {"/identify"}, true},
      {"app linecheck", "127.0.0.3", app_linecheck, "", Is::lan, false, linecheck, true},
      {"app labels", "127.0.0.3", pair_app("labels"), "", Is::lan, false, {"/label"}, true},
      {"app no scope", "127.0.0.3", pair_app(""), "", Is::lan, false, {}, true},
      {"sandboxed frame", "127.0.0.1", "", "null", Is::lan},
      {"local page file", "127.0.0.1", "", "file://", Is::local_page},
      {"local page with app", "127.0.0.1", app_linecheck, "file://", Is::local_page, false, linecheck, true},
      {"sandboxed frame with app", "127.0.0.1", app_linecheck, "null", Is::lan, false, linecheck, true},
      {"local page with token", "127.0.0.1", token, "file://", Is::local_page, true},
      // Pages from the show network or link-local space, opened in the host's browser.
      {"lan page", "127.0.0.1", "", "http://192.168.1.20:8080", Is::lan, false, {}, false, here},
      {"link-local page", "127.0.0.1", "", "http://169.254.169.254", Is::lan, false, {}, false, here},
      {"v6 link-local page", "127.0.0.1", "", "http://[fe80::1]", Is::lan, false, {}, false, here},
      {"shared-space page", "127.0.0.1", "", "http://100.64.0.1", Is::lan, false, {}, false, here},
      {"lan page with app", "127.0.0.1", app_identify, "http://10.1.2.3", Is::lan, false, {"/identify"}, true, here},
      {"host page, other port", "127.0.0.1", "", "http://127.0.0.1:8080", Is::lan, false, {}, false, here},
      {"another name", "127.0.0.1", "", "http://evil.local:{port}", Is::lan, false, {}, false, "evil.local:{port}"},
      {"another name, no origin", "127.0.0.1", "", "", Is::lan, false, {}, false, "evil.local:{port}"},
  };
  for (const auto& c : callers) {
    const Call call = call_for(c, world.port());
    for (const auto& rule : POST_RULES()) {
      std::string path(rule.path);
      Reply r = http(world.port(), "POST", with_k(path, c.k), call);
      Expect e = expect_post(c, rule.cls, path);
      EXPECT_EQ(r.status, e.status) << c.name << " POST " << path;
      EXPECT_EQ(r.body, e.body) << c.name << " POST " << path;
      EXPECT_EQ(r.headers["access-control-allow-origin"], "*") << c.name << " POST " << path;
    }
    for (const auto& rule : GET_RULES()) {
      std::string path(rule.path);
      Reply r = http(world.port(), "GET", with_k(path, c.k), call);
      Expect e = expect_get(c, rule.cls, path);
      EXPECT_EQ(r.status, e.status) << c.name << " GET " << path;
      EXPECT_EQ(r.body, e.body) << c.name << " GET " << path;
    }
    Reply unknown = http(world.port(), "POST", with_k("/no/such/route", c.k), call);
    bool host = c.is == Is::host;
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

// Under the monitor-only lock a phone or an integration still reads and identifies, but every
// other POST it was allowed answers 403 with the reason; the host keeps every route, and what
// was refused before keeps its old answer.
TEST(AccessMatrix, MonitorOnlyLockRefusesChangesFromPhonesAndApps) {
  test::World world(probe_routes);
  struct Unlock {
    ~Unlock() { set_monitor_only(false); }
  } unlock_at_end;
  const std::string token = remote_token();
  const std::string app = pair_app("identify,linecheck,labels");
  const std::set<std::string> app_posts = {"/identify", "/linecheck/start", "/linecheck/stop", "/label"};
  struct Who {
    const char* name;
    std::string from, k;
    bool host, pairing_token, is_app;
  };
  const Who callers[] = {{"host", "127.0.0.1", "", true, false, false},
                         {"phone", "127.0.0.2", token, false, true, false},
                         {"app", "127.0.0.3", app, false, false, true},
                         {"stranger", "127.0.0.4", "", false, false, false}};
  set_monitor_only(true);
  for (const Who& c : callers) {
    for (const auto& rule : POST_RULES()) {
      const std::string path(rule.path);
      const bool allowed = c.host || rule.cls == Access::open ||
                           (rule.cls == Access::paired && (c.pairing_token || (c.is_app && app_posts.count(path))));
      Expect e{200, "reached"};
      if (!allowed)
        e = {403, error_json(rule.cls == Access::host ? HOST_ONLY_ERROR : PAIR_ERROR)};
      else if (!c.host && !monitor_allows(path))
        e = {403, error_json(MONITOR_ONLY_ERROR)};
      Reply r = http(world.port(), "POST", with_k(path, c.k), Call{c.from});
      EXPECT_EQ(r.status, e.status) << c.name << " POST " << path;
      EXPECT_EQ(r.body, e.body) << c.name << " POST " << path;
    }
    const int status = http(world.port(), "GET", with_k("/status", c.k), Call{c.from}).status;
    EXPECT_EQ(status, c.host || c.pairing_token || c.is_app ? 200 : 403) << c.name;
  }
  // The named cases: looking, identifying and the crew chat stay; changes do not.
  auto phone_post = [&](const char* path) {
    return http(world.port(), "POST", with_k(path, token), Call{"127.0.0.2"}).status;
  };
  for (const char* path : {"/identify", "/chat/send", "/pair/request"}) EXPECT_EQ(phone_post(path), 200) << path;
  for (const char* path : {"/label", "/swap", "/view", "/linecheck/stop", "/group", "/photo", "/snapshots/load",
                           "/ui/command", "/remote/recall", "/notify/allow"})
    EXPECT_EQ(phone_post(path), 403) << path;
  set_monitor_only(false);
  EXPECT_EQ(phone_post("/label"), 200);
}

TEST(AccessMatrix, PublicNameInHostIsRefusedOnEveryRoute) {
  test::World world(probe_routes);
  for (const char* host : {"tessarine.example.com", "tessarine.example.com:1176", "127.0.0.1.nip.io:1176"}) {
    Call call{"127.0.0.1", host};
    for (const auto& rule : POST_RULES()) {
      Reply r = http(world.port(), "POST", rule.path, call);
      EXPECT_EQ(r.status, 421) << host << " POST " << rule.path;
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers.count("access-control-allow-origin"));
    }
    for (const auto& rule : GET_RULES()) {
      Reply r = http(world.port(), "GET", with_k(rule.path, remote_token()), call);
      EXPECT_EQ(r.status, 421) << host << " GET " << rule.path;
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(AccessMatrix, ForeignOriginIsRefusedOnEveryRoute) {
  test::World world(probe_routes);
  Call call{"127.0.0.1", std::nullopt, {{"Origin", "https://evil.example.com"}}};
  for (const auto& rule : POST_RULES()) {
    Reply r = http(world.port(), "POST", rule.path, call);
    EXPECT_EQ(r.status, 403) << rule.path;
    EXPECT_EQ(r.body, "") << rule.path;
    EXPECT_FALSE(r.headers.count("access-control-allow-origin"));
  }
  for (const auto& rule : GET_RULES()) {
    Reply r = http(world.port(), "GET", rule.path, call);
    EXPECT_EQ(r.status, 403) << rule.path;
    EXPECT_EQ(r.body, "") << rule.path;
  }
  // A page under a .local name passes the Origin rule when it is the request's own Host,
  // and is then judged by its token like any LAN caller.
  Reply same = http(world.port(), "POST", "/label",
                    Call{"127.0.0.1", "stage-pc.local:1176", {{"Origin", "http://Stage-PC.local:1176"}}});
  EXPECT_EQ(same.status, 403);
  EXPECT_EQ(same.body, error_json(PAIR_ERROR));
  EXPECT_EQ(same.headers["access-control-allow-origin"], "*");
  Reply none = http(world.port(), "GET", "/status", Call{"127.0.0.1", ""});  // an empty Host
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.headers["access-control-allow-origin"], "*");
}

// Each path is registered once per method (a second registration throws), with the classes
// the access review settled on.
TEST(AccessTables, PostRoutesHoldEveryPathOnce) {
  std::set<std::string> paths;
  int counts[4] = {0, 0, 0, 0};
  for (const auto& rule : POST_RULES()) {
    EXPECT_TRUE(paths.insert(rule.path).second) << rule.path;
    EXPECT_EQ(rule.path.front(), '/');
    ++counts[rule.cls];
  }
  // The paths, the monitor-only lock's switch (host) and acknowledging alarms (paired).
  EXPECT_EQ(paths.size(), 73u);
  EXPECT_EQ(counts[Access::open], 2);
  EXPECT_EQ(counts[Access::host], 37);
  EXPECT_EQ(counts[Access::paired], 34);
  EXPECT_EQ(counts[Access::reader], 0);
  EXPECT_EQ(all_routes().post_access("/no/such/path"), nullptr);
  EXPECT_EQ(all_routes().post_access("/Label"), nullptr);
  RouteTable t;
  t.post("/x", Access::paired, [](Request&) {});
  EXPECT_THROW(t.post("/x", Access::paired, [](Request&) {}), std::logic_error);
  EXPECT_THROW(t.post("/y", Access::reader, [](Request&) {}), std::logic_error);
}

TEST(AccessTables, GetRoutesHoldEveryPathOnce) {
  std::set<std::string> paths;
  for (const auto& rule : GET_RULES()) EXPECT_TRUE(paths.insert(rule.path).second) << rule.path;
  EXPECT_EQ(paths.size(), 48u);
  EXPECT_EQ(all_routes().get_access("/status/"), nullptr);
}

// The committed listing is what the program registers, so a change of any route's class shows
// in one diff. Regenerate: build/release/tessarine --routes > docs/routes.txt
TEST(AccessTables, RouteListingMatchesTheProgram) {
  std::ifstream in(std::string(TESS_SOURCE_DIR) + "/docs/routes.txt");
  ASSERT_TRUE(in) << "docs/routes.txt is missing";
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), all_routes().listing())
      << "docs/routes.txt differs from the registered routes; regenerate it with tessarine --routes";
}

}  // namespace
}  // namespace tess::http
