// Scrubbing, the report body and the send against a stand-in report service over HTTPS on
// 127.0.0.1 with a certificate made here. The real service is never contacted.
#include "host/problem_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/data_folder.h"
#include "host/network_addresses.h"
#include "host/report_routes.h"
#include "http/fake_request.h"
#include "http/pairing.h"
#include "tests/support/python_sim.h"
#include "tests/support/server_process.h"

namespace tess::host {
namespace {

namespace fs = std::filesystem;

class Report : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tess::testing::TempDir;
    ASSERT_TRUE(tess::testing::make_test_cert(certs_->path, "good"));
  }
  void SetUp() override {
    core::set_data_dir(dir_.path);
    http::load_remote_token();
    token_ = http::remote_token();
    set_old_log_dir_for_tests(dir_.path / "old");
    set_report_target_for_tests("", {}, 0);
    for (auto* h : {&diag_hooks().status, &diag_hooks().show}) h->set(nullptr);
  }
  void TearDown() override { set_report_target_for_tests("", {}, 0); }

  struct Service {
    Service(const fs::path& dir, std::vector<std::string> extra) : log(dir / ("sent" + std::to_string(++count))) {
      fs::remove(log);
      std::vector<std::string> args = {"--cert", (certs_->path / "good.pem").string(),
                                       "--key",  (certs_->path / "good.key").string(),
                                       "--log",  log.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      sim = std::make_unique<tess::testing::PythonSim>(std::string(TESS_SOURCE_DIR) + "/tools/report_sim.py",
                                                       dir / ("port" + std::to_string(count)), args);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(sim->port()) + "/api/report"; }
    std::vector<Json> received() const {
      std::vector<Json> out;
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
      return out;
    }
    fs::path log;
    std::unique_ptr<tess::testing::PythonSim> sim;
    static inline int count = 0;
  };

  void aim(const Service& s, double timeout_s = 10) {
    set_report_target_for_tests(s.url(), certs_->path / "good.pem", timeout_s);
  }

  static inline tess::testing::TempDir* certs_ = nullptr;
  tess::testing::TempDir dir_;
  std::string token_;
};

TEST_F(Report, ScrubRules) {
  const std::string t = http::remote_token();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET /status?k=" + t + "&rev=3 -> 404 from 10.0.0.9:8080",
       "GET /status?k=[removed]&rev=3 -> 404 from 10.0.0.9:8080"},
      {"pairing " + t + " in a log line", "pairing [removed] in a log line"},
      {"split " + t.substr(0, 10) + "\n    " + t.substr(10) + " end", "split [removed] end"},
      {"split " + t.substr(0, 10) + "\r\n" + t.substr(10), "split [removed]"},
      {"/a?K=abc&Key=x y&nonce=q\"&code=7>", "/a?K=[removed]&Key=[removed] y&nonce=[removed]\"&code=[removed]>"},
      // A named token's value runs to the next blank, so it takes the rest of the query along.
      {"/a?TOKEN=abc&rev=2 ok", "/a?TOKEN=[removed] ok"},
      {"Authorization: Bearer abcdefghijkl", "Authorization: Bearer [removed]"},
      {"authorization: basic dXNlcjpwYXNz==", "authorization: basic [removed]"},
      {"Bearer short", "Bearer short"},
      {"password=hunter2, next", "password=[removed], next"},
      {"{\"password\": \"s3cr3t\"}", "{\"password\": \"[removed]\"}"},
      {"ssc login {\"user\":\"admin\",\"password\":\"Sh0wTime!\"}",
       "ssc login {\"user\":\"admin\",\"password\":\"[removed]\"}"},
      {"api-key: 123 apikey=9 API_KEY = 'zz' secret:x passcode=1 passwd=2",
       "api-key: [removed] apikey=[removed] API_KEY = '[removed]' secret:[removed] passcode=[removed] "
       "passwd=[removed]"},
      {"mypassword=keep tokens=keep", "mypassword=keep tokens=keep"},
      {"https://admin:pa55@10.0.0.9/x", "https://[removed]@10.0.0.9/x"},
      {"http://10.0.0.9:8080/path HTTP 404 code 500", "http://10.0.0.9:8080/path HTTP 404 code 500"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_secrets(c.in), c.want) << c.in;
}

TEST_F(Report, ScrubSurvivesHugeRuns) {
  const std::string run(300000, 'a');
  const std::string text = "?k=" + run + " password=" + run + " //" + run + ":" + run;
  EXPECT_EQ(scrub_secrets(text), "?k=[removed] password=[removed] //" + run + ":" + run);
}

TEST_F(Report, BodyAndOutcomes) {
  const Json b = report_body("bug", std::string(20005, 'x'), "", "  me@example.org ", "", false);
  EXPECT_EQ(b["kind"], "problem");
  EXPECT_EQ(b["text"].get<std::string>().size(), 20000u);
  EXPECT_EQ(b["tessarine"], VERSION);
  EXPECT_EQ(b["contact"], "me@example.org");
  EXPECT_FALSE(b.contains("gear"));
  EXPECT_FALSE(b.contains("diag"));
  EXPECT_TRUE(std::regex_match(b["at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")));
  EXPECT_NE(b["platform"].get<std::string>().find(" \u00b7 "), std::string::npos);
  std::vector<std::string> keys;
  const Json full = report_body("idea", "t", "g", "c", "d", true);
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "text", "tessarine", "platform", "at", "gear", "contact", "diag"}));
  // Cut by characters, never inside one.
  std::string accents;
  for (int i = 0; i < 20001; ++i) accents += "\u00e9";
  const Json wide = report_body("works", accents, "", "", "", false);
  EXPECT_EQ(wide["text"].get<std::string>().size(), 40000u);

  const std::tuple<long, bool, bool, const char*> outcomes[] = {
      {200, true, true, "sent"},      {201, true, false, "sent"},        {302, true, false, "sent"},
      {429, true, false, "busy"},     {503, true, false, "unavailable"}, {413, true, false, "too big"},
      {400, true, false, "rejected"}, {403, true, false, "rejected"},    {500, true, false, "failed"},
      {404, true, false, "failed"},   {0, false, false, "offline"},
  };
  for (const auto& [code, transport, ok, word] : outcomes)
    EXPECT_EQ(report_outcome(code, transport), (std::pair<bool, std::string>{ok, word})) << code;
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://x/api/report", true},
                                                                         {"http://127.0.0.1:9/api/report", true},
                                                                         {"http://10.0.0.9:9/api/report", false},
                                                                         {"http://127.0.0.10/api/report", false},
                                                                         {"ftp://x", false}})
    EXPECT_EQ(report_url_allowed(url), ok) << url;
}

TEST_F(Report, SentBodyArrivesScrubbed) {
  Service s(dir_.path, {});
  aim(s);
  diag_hooks().status.set([] {
    return Json{
        {"10.0.0.5",
         {{"model", "ULXD4Q"}, {"online", true}, {"channels", {{"1", {{"name", "Vox " + http::remote_token()}}}}}}}};
  });
  const auto result = send_report("works", "fine with Bearer abcdefghijkl", "2 racks", " crew@example.org", true);
  EXPECT_EQ(result, (std::pair<bool, std::string>{true, "sent"}));
  const auto got = s.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/api/report");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["headers"]["user-agent"], std::string("Tessarine/") + VERSION);
  const Json body = Json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(body["kind"], "works");
  EXPECT_EQ(body["text"], "fine with Bearer [removed]");
  EXPECT_EQ(body["gear"], "2 racks");
  EXPECT_EQ(body["contact"], "crew@example.org");
  EXPECT_NE(body["diag"].get<std::string>().find("gear: 1 receivers, 1 channels (1 online): ULXD4Q x1"),
            std::string::npos);
  EXPECT_EQ(got[0]["body"].get<std::string>().find(http::remote_token()), std::string::npos);
  EXPECT_EQ(body["diag"].get<std::string>().find("Vox"), std::string::npos);
}

TEST_F(Report, FailuresBecomeWords) {
  {
    Service s(dir_.path, {"--status", "500"});
    aim(s);
    EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "failed"}));
    EXPECT_EQ(s.received().size(), 1u);
  }
  {
    Service s(dir_.path, {"--status", "429"});
    aim(s);
    EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "busy"}));
  }
  {
    // A service that takes 30 s is given up at the time limit.
    Service s(dir_.path, {"--slow", "30"});
    aim(s, 1.5);
    EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "offline"}));
  }
  {
    // Nobody listening.
    int port;
    {
      Service gone(dir_.path, {});
      port = gone.sim->port();
    }
    set_report_target_for_tests("https://127.0.0.1:" + std::to_string(port) + "/api/report", certs_->path / "good.pem",
                                5);
    EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "offline"}));
  }
  {
    // A certificate we do not trust.
    Service s(dir_.path, {});
    set_report_target_for_tests(s.url(), {}, 5);
    EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "offline"}));
    EXPECT_TRUE(s.received().empty());
  }
}

TEST_F(Report, RedirectToAnotherHostIsNotFollowed) {
  Service other(dir_.path, {"--bind", "127.0.0.2"});
  Service s(dir_.path, {"--redirect", "https://127.0.0.2:" + std::to_string(other.sim->port()) + "/api/report"});
  aim(s);
  EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "sent"}));
  EXPECT_EQ(s.received().size(), 1u);
  EXPECT_TRUE(other.received().empty());
}

TEST_F(Report, PlainHttpElsewhereIsNeverContacted) {
  setenv("TESSARINE_REPORT_URL", "http://127.0.0.2:9/api/report", 1);
  EXPECT_EQ(report_url(), "http://127.0.0.2:9/api/report");
  EXPECT_EQ(send_report("problem", "x", "", "", false), (std::pair<bool, std::string>{false, "failed"}));
  unsetenv("TESSARINE_REPORT_URL");
  EXPECT_EQ(report_url(), REPORT_URL);
}

TEST_F(Report, DiagnosticsGatherWhatTheyCan) {
  diag_hooks().status.set([]() -> Json { throw std::runtime_error("backend down"); });
  diag_hooks().show.set([] {
    return Json{{"file", "/shows/a.tess"}, {"dirty", true}, {"scenes", 3}, {"active", "Act 2"}};
  });
  diag_hooks().console.set([] { return std::string("remote recall on \u00b7 console follow off"); });
  diag_hooks().audio.set([]() -> std::string { throw std::runtime_error("library gone"); });
  fs::create_directories(dir_.path / "old");
  {
    std::ofstream log(dir_.path / "debug.log");
    for (int i = 0; i < 45; ++i) log << "2026-12-21 line " << i << " | said ?k=" << http::remote_token() << "\n";
    std::ofstream old(dir_.path / "old" / "crash.log");
    old << "boom at //u:p@h\n";
  }
  const std::string d = diag_report();
  EXPECT_EQ(d.rfind(std::string("Tessarine ") + VERSION + " (" + CODENAME + ")", 0), 0u) << d;
  EXPECT_NE(d.find("\nstatus: error backend down\ngear: 0 receivers, 0 channels (0 online)\n"), std::string::npos) << d;
  EXPECT_NE(d.find("show: /shows/a.tess \u00b7 scenes 3 \u00b7 active Act 2 \u00b7 unsaved changes yes"),
            std::string::npos);
  // The console section is its own line; a failing audio section carries its error.
  EXPECT_NE(d.find("\nremote recall on \u00b7 console follow off\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\naudio: error library gone"), std::string::npos) << d;
  EXPECT_NE(d.find("data dir " + dir_.path.string() + " \u00b7 free "), std::string::npos) << d;
  EXPECT_NE(d.find(" \u00b7 writable"), std::string::npos);
  EXPECT_NE(d.find("lan ips "), std::string::npos);
  EXPECT_NE(d.find("--- " + (dir_.path / "debug.log").string() + " (last 40 lines) ---\n2026-12-21 line 5\n"),
            std::string::npos);
  EXPECT_NE(d.find("--- " + (dir_.path / "old" / "crash.log").string() + " (last 1 lines) ---\nboom at //[removed]@h"),
            std::string::npos);
  EXPECT_EQ(d.find(http::remote_token()), std::string::npos);
  EXPECT_EQ(d.find("said"), std::string::npos);
}

TEST_F(Report, Routes) {
  http::RouteTable routes;
  register_report_routes(routes);
  auto post = [&](std::string body, std::optional<size_t> length = std::nullopt) {
    http::FakeRequest r("POST", "/report/send", "127.0.0.1", std::move(body));
    if (length) r.with_length(*length);
    (*routes.find_post("/report/send"))(r);
    return std::make_pair(r.code, r.json());
  };
  const Json empty{{"ok", 0}, {"reason", "empty"}};
  for (const std::string& bad : {std::string(""), std::string("[1]"), std::string("nope"),
                                 std::string(R"({"text": "   \t "})"), std::string(R"({"text": 5})")})
    EXPECT_EQ(post(bad), std::make_pair(400, empty)) << bad;
  EXPECT_EQ(post("{}", 100001), std::make_pair(400, empty));

  Service s(dir_.path, {"--status", "413"});
  aim(s);
  EXPECT_EQ(post(R"({"kind": "idea", "text": "more cards", "diag": false})"),
            std::make_pair(200, Json{{"ok", 0}, {"reason", "too big"}}));
  const Json body = Json::parse(s.received().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["kind"], "idea");
  EXPECT_FALSE(body.contains("diag"));

  http::FakeRequest phone("GET", "/diag/report?k=" + http::remote_token(), "127.0.0.2");
  (*routes.find_get("/diag/report"))(phone);
  EXPECT_EQ(phone.code, 403);
  EXPECT_EQ(phone.json(), Json::object());
  http::FakeRequest host("GET", "/diag/report", "127.0.0.1");
  host.with_header("Host", "127.0.0.1:1176");
  (*routes.find_get("/diag/report"))(host);
  EXPECT_EQ(host.code, 200);
  EXPECT_EQ(host.json()["text"].get<std::string>().rfind("Tessarine ", 0), 0u);
}

}  // namespace
}  // namespace tess::host
