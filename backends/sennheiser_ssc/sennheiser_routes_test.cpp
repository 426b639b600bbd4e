/*
 * Runs the settings and diagnostic handlers against a temporary data folder and checks both the
 * replies and the files they leave behind. The fixture registers the real routes in its own table,
 * and call() looks a handler up there and runs it directly on a fake request, with no server
 * involved. State passes between the steps of a test through the settings file, so their order
 * matters. One test also puts a live backend in place to watch a save replace it.
 */
#include "backends/sennheiser_ssc/sennheiser_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backends/live_set.h"
#include "backends/sennheiser_ssc/senn_settings.h"
#include "backends/sennheiser_ssc/sennheiser_client.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "http/fake_request.h"

namespace tess::backends::sennheiser_ssc {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SennRoutes : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name into its argument, so the template is a local array and not a
  // literal. The folder must be set before a handler runs, or files would land outside it.
  // Clearing the variables keeps values from the surrounding shell out of the tests.
  void SetUp() override {
    char tmpl[] = "/tmp/tess-senn-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    core::set_data_dir(dir_);
    debug_log::start(dir_);
    // The backends these tests build must not send anything anywhere.
    ::setenv("SENN_MDNS", "0", 1);
    ::unsetenv("SENNHEISER_IPS");
    ::unsetenv("SENN_SSCV2_PASS");
    ::unsetenv("SENN_SSCV2_USER");
    register_sennheiser_routes(routes_);
  }
  // Polling is stopped while the backend can still be reached, since the reset lets go of the live
  // set. The folder goes last, after the log in it is closed, and the error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    if (auto b = running_senn_backend()) b->stop_polling();
    reset_for_tests();
    debug_log::reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns the request itself, which carries the reply: json(), out and code are read from it. A
  // path with no handler fails the test but is not called through the null pointer.
  http::FakeRequest call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::FakeRequest r(method, path, "127.0.0.1", body);
    const http::Handler* h = method == "GET" ? routes_.find_get(path) : routes_.find_post(path);
    EXPECT_NE(h, nullptr) << path;
    if (h) (*h)(r);
    return r;
  }

  fs::path dir_;
  http::RouteTable routes_;
};

TEST_F(SennRoutes, PasswordIsStoredOwnerOnlyAndNeverShownBack) {
  auto fresh = call("GET", "/sennheiser/config");
  EXPECT_EQ(fresh.json(), Json::parse(R"({"ips": [], "v2_user": "api", "has_pass": false, "backends": []})"));

  // The addresses arrive as one string that mixes commas, spaces and a newline, and three entries
  // must come out. The empty user name must not replace the default.
  auto saved = call("POST", "/sennheiser/config",
                    R"({"ips": " 10.0.0.5, 10.0.0.6\n10.0.0.7 ", "v2_user": "", "v2_pass": "hunter2-secret"})");
  EXPECT_EQ(saved.json()["ok"], 1) << "no live set: nothing to rebuild";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / SENN_FILE).c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves only the permission bits to compare with
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json file = Json::parse(slurp(dir_ / SENN_FILE));
  EXPECT_EQ(file["ips"], Json::parse(R"(["10.0.0.5", "10.0.0.6", "10.0.0.7"])"));
  EXPECT_EQ(file["v2_user"], "api");

  auto shown = call("GET", "/sennheiser/config");
  EXPECT_EQ(shown.json()["has_pass"], true);
  EXPECT_EQ(shown.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(saved.out.find("hunter2"), std::string::npos);

  // An empty password field keeps the stored one; a new user name replaces the old.
  call("POST", "/sennheiser/config", R"({"v2_user": "admin", "v2_pass": ""})");
  EXPECT_EQ(load_senn_cfg().v2_pass, "hunter2-secret");
  EXPECT_EQ(load_senn_cfg().v2_user, "admin");
  EXPECT_EQ(load_senn_cfg().ips.size(), 3u) << "no ips in the body keeps the stored ones";
  // An unreadable body counts as empty.
  call("POST", "/sennheiser/config", "{not json");
  EXPECT_EQ(load_senn_cfg().v2_pass, "hunter2-secret");
  EXPECT_EQ(load_senn_cfg().v2_user, "admin");

  // Searches every other file in the data folder, the debug log included, so a password that slips
  // into a log line fails here.
  for (const auto& f : fs::recursive_directory_iterator(dir_)) {
    if (f.path().filename() == SENN_FILE) continue;
    EXPECT_EQ(slurp(f.path()).find("hunter2"), std::string::npos) << f.path();
  }
}

// Accepting a found receiver (or its new certificate) configures it and forgets its pin; the
// other pins stay, and none is ever shown.
TEST_F(SennRoutes, AcceptConfiguresTheAddressAndForgetsItsPin) {
  SennCfg cfg;
  cfg.ips = {"10.0.0.5"};
  cfg.pins = {{"10.0.0.5", "sha256//one"}, {"10.0.0.9", "sha256//old"}};
  save_senn_cfg(cfg);
  for (const char* ip : {"10.0.0.9", "10.0.0.9", "8.8.8.8", "not an address"})
    call("POST", "/sennheiser/config", std::string(R"({"accept": ")") + ip + "\"}");
  const SennCfg now = load_senn_cfg();
  EXPECT_EQ(now.ips, (std::vector<std::string>{"10.0.0.5", "10.0.0.9"}));
  EXPECT_EQ(now.pins, (std::map<std::string, std::string>{{"10.0.0.5", "sha256//one"}}));
  EXPECT_EQ(call("GET", "/sennheiser/config").out.find("sha256//"), std::string::npos);
}

TEST_F(SennRoutes, LimitsOnEveryField) {
  Json ips = Json::array();
  // Forty distinct addresses go in, so the 32 that remain come from the limit and not from
  // removing duplicates.
  for (int i = 0; i < 40; ++i) ips.push_back("10.0.1." + std::to_string(i + 1));
  ips.push_back("");
  Json body{{"ips", ips}, {"v2_user", std::string(50, 'u')}, {"v2_pass", std::string(90, 'p')}};
  call("POST", "/sennheiser/config", body.dump());
  const SennCfg cfg = load_senn_cfg();
  EXPECT_EQ(cfg.ips.size(), 32u);
  EXPECT_EQ(cfg.v2_user, std::string(40, 'u'));
  EXPECT_EQ(cfg.v2_pass, std::string(80, 'p'));

  http::FakeRequest big("POST", "/sennheiser/config", "127.0.0.1", "{}");
  // Only the declared length is too large; the body is two bytes. The refusal can therefore come
  // only from the length check.
  big.with_length(SENN_BODY_MAX + 1);
  (*routes_.find_post("/sennheiser/config"))(big);
  EXPECT_EQ(big.code, 413);
  EXPECT_TRUE(big.closing());
  EXPECT_EQ(load_senn_cfg().ips.size(), 32u) << "a refused body changes nothing";
}

TEST_F(SennRoutes, FileWithBadValuesReadsAsDefaults) {
  // Each row gives a file text, the number of addresses expected and the user expected. In the
  // last row the number and the blank entry are dropped and one address stays, so a bad entry does
  // not discard its whole list.
  struct {
    const char* text;
    size_t ips;
    const char* user;
  } cases[] = {{"not json", 0, "api"},
               {R"({"ips": 5, "v2_user": 7, "v2_pass": false})", 0, "api"},
               {R"({"ips": "10.0.0.1 10.0.0.2", "v2_user": ""})", 2, "api"},
               {R"({"ips": ["10.0.0.1", 3, " "], "v2_user": "op"})", 1, "op"}};
  for (const auto& c : cases) {
    std::ofstream(dir_ / SENN_FILE) << c.text;
    const SennCfg cfg = load_senn_cfg();
    EXPECT_EQ(cfg.ips.size(), c.ips) << c.text;
    EXPECT_EQ(cfg.v2_user, c.user) << c.text;
    EXPECT_EQ(cfg.v2_pass, "") << c.text;
  }
}

TEST_F(SennRoutes, SaveReplacesTheRunningBackend) {
  enable_gear_backends();
  auto first = std::make_shared<SennheiserClient>(std::vector<std::string>{}, "", "");
  // The callback builds a live set around first. The current_client() call after it is what brings
  // that set into being, and the assertion confirms it before the save is tested.
  reset_for_tests([&] {
    auto live = std::make_shared<MultiClient>(MultiClient::List{first});
    live->start_polling();
    return live;
  });
  current_client();
  ASSERT_EQ(running_senn_backend(), first);
  auto reply = call("POST", "/sennheiser/config", R"({"ips": [], "v2_pass": "pw"})");
  EXPECT_EQ(reply.json()["ok"], 1);
  auto now = running_senn_backend();
  ASSERT_NE(now, nullptr);
  // Comparing pointers is sound because first still owns the old backend, so its address cannot be
  // reused for the new one.
  EXPECT_NE(now, first);
  EXPECT_TRUE(now->polling());
  EXPECT_TRUE(now->has_pass());
  EXPECT_FALSE(first->polling());
  // Stopping does not wait for the threads, so the test allows them up to 100 waits of 50 ms,
  // about five seconds, to end.
  for (int i = 0; i < 100 && first->threads_running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(first->threads_running(), 0);
  const Json health = reply.json()["backends"];
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["name"], "Sennheiser");
  EXPECT_EQ(health[0]["has_pass"], true);
  EXPECT_EQ(reply.out.find("\"pw\""), std::string::npos);
}

// No address is configured and no backend is running, so the probe list is empty. The report must
// still be sent and saved.
TEST_F(SennRoutes, DiagWithNothingToProbeStillAnswersAndWritesItsFile) {
  auto r = call("POST", "/sennheiser/diag");
  const Json j = r.json();
  EXPECT_EQ(j["ok"], 1);
  EXPECT_EQ(j["probed"], Json::array());
  EXPECT_EQ(Json::parse(slurp(dir_ / "senn_diag.json"))["ok"], 1);
}

}  // namespace
}  // namespace tess::backends::sennheiser_ssc
