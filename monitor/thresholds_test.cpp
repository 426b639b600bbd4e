/*
 * Checks the thresholds through the route, the file loader, the import rule and the text parser.
 * The fixture gives each test its own data folder and resets the global thresholds and show state
 * first, because those outlive a single test.
 */
#include "monitor/thresholds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "core/settings_file.h"
#include "core/show_change.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "show/current_file.h"

namespace tess::monitor {
namespace {

namespace fs = std::filesystem;

class ThresholdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tess_thr_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_data_dir(dir_);
    reset_thresholds_for_tests();
    show::reset_change_state_for_tests();
    // The hook is global, so TearDown() clears it again.
    set_show_change_hook([] { show::_changed(); });
  }
  void TearDown() override {
    set_show_change_hook(nullptr);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_thresholds() reads it.
  void write_file(const std::string& text) { std::ofstream(dir_ / "thresholds.json") << text; }
  // Runs the real handler on a fresh route table, including the save, and returns the JSON answer.
  Json post(const std::string& query) {
    http::RouteTable routes;
    register_thresholds_routes(routes);
    http::FakeRequest r("POST", "/thresholds?" + query);
    (*routes.find_post("/thresholds"))(r);
    EXPECT_EQ(r.code, 200);
    return r.json();
  }
  fs::path dir_;
};

TEST_F(ThresholdsTest, RouteClampsIgnoresJunkAndSaves) {
  Json got = post("rf=150&clip=abc&backup_dbm=-200");
  EXPECT_EQ(got, Json::parse(R"({"rf": 100, "clip": 95, "batt": 2, "backup_dbm": -120})"));
  // Comparing whole objects would not show which key comes first, so the order gets its own check.
  EXPECT_EQ(got.begin().key(), "rf");
  EXPECT_EQ(settings::load("thresholds.json").value(), got);
  EXPECT_EQ(show::STATIC_REV.load(), 2);
  EXPECT_TRUE(show::DIRTY.load());

  // 12.5 is refused as a text, although a JSON number 12.5 would be truncated; the encoded spaces
  // around -10 are trimmed.
  got = post("rf=-5&batt=+7&clip=12.5&backup_dbm=%20-10%20");
  EXPECT_EQ(got, Json::parse(R"({"rf": 0, "clip": 95, "batt": 7, "backup_dbm": -10})"));
  // The long digit string saturates in parse_whole() and is then clamped to 100.
  got = post("rf=99999999999999999999999&backup_dbm=0");
  EXPECT_EQ(got["rf"], 100);
  EXPECT_EQ(got["backup_dbm"], -10);
}

TEST_F(ThresholdsTest, LoadRules) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      // a bad rf stops the reading: clip after it keeps its default
      {R"({"rf": "high", "clip": 90})", R"({"rf": 25, "clip": 95, "batt": 2, "backup_dbm": -80})"},
      // unclamped rf/clip/batt, fractions truncated, backup_dbm clamped
      {R"({"rf": 150, "clip": 90.9, "batt": "3", "backup_dbm": -500})",
       R"({"rf": 150, "clip": 90, "batt": 3, "backup_dbm": -120})"},
      // values before the bad one stay
      {R"({"rf": 30, "clip": null, "batt": 4, "backup_dbm": -50})",
       R"({"rf": 30, "clip": 95, "batt": 2, "backup_dbm": -80})"},
      {R"({"batt": 1})", R"({"rf": 25, "clip": 95, "batt": 1, "backup_dbm": -80})"},
      {R"(not json)", R"({"rf": 25, "clip": 95, "batt": 2, "backup_dbm": -80})"},
      {R"([1, 2])", R"({"rf": 25, "clip": 95, "batt": 2, "backup_dbm": -80})"},
  };
  // The reset before each case matters, since loading leaves absent keys at their current values.
  for (const Case& c : cases) {
    reset_thresholds_for_tests();
    write_file(c.file);
    load_thresholds();
    EXPECT_EQ(thresholds_json(), Json::parse(c.want)) << c.file;
  }
  reset_thresholds_for_tests();
  fs::remove(dir_ / "thresholds.json");
  load_thresholds();
  EXPECT_EQ(thresholds_json()["rf"], 25);
}

TEST_F(ThresholdsTest, ImportRuleClampsLikeTheRoute) {
  // 150.7 truncates to 150 and clamps to 100; the bool does not convert, so batt keeps 2.
  apply_thresholds_clamped(Json::parse(R"({"rf": 150.7, "clip": "x", "batt": true, "backup_dbm": -200})"));
  EXPECT_EQ(thresholds_json(), Json::parse(R"({"rf": 100, "clip": 95, "batt": 2, "backup_dbm": -120})"));
}

TEST(ParseWhole, Texts) {
  EXPECT_EQ(parse_whole(" 12 "), 12);
  EXPECT_EQ(parse_whole("-80"), -80);
  EXPECT_EQ(parse_whole(""), std::nullopt);
  // A sign without digits is not a number.
  EXPECT_EQ(parse_whole("-"), std::nullopt);
  EXPECT_EQ(parse_whole("1e3"), std::nullopt);
  EXPECT_EQ(parse_whole("0x10"), std::nullopt);
}

}  // namespace
}  // namespace tess::monitor
