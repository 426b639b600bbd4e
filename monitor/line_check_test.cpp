/*
 * Feeds hand-made channels to the line check and reads the outcome from its status or its stored
 * record. Most tests call the functions directly with their own times; the last one goes through
 * the HTTP routes. The fixture gives each test a fresh data folder and an idle record, so saves
 * from one test do not reach the next.
 */
#include "monitor/line_check.h"

#include <nlohmann/json.hpp>

#include "core/settings_file.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "monitor/history_test_support.h"
#include "monitor/monitor_routes.h"

namespace tess::monitor {
namespace {

using LineCheckTest = testing::HistoryWorld;

Json mic(int rf, int af) {
  return Json{{"online", true}, {"rf_level", rf}, {"audio_level", af}, {"battery", 4}};
}

Json rig(Json chans) {
  return Json{{"10.0.0.9", Json{{"channels", std::move(chans)}}}};
}

// Channel 3 has passing levels, so only its iem flag keeps it out. Channel 1 has audio 0, which
// leaves it pending and the check active.
TEST_F(LineCheckTest, ChargersAndInEarsNeverTakePart) {
  linecheck_start("20");
  const Json status = rig(Json{{"1", mic(80, 0)},
                               {"2", Json{{"online", true}, {"charge_percent", 80}, {"charge_status", "Charging"}}},
                               {"3", Json{{"online", true}, {"iem", true}, {"audio_level", 100}, {"rf_level", 100}}}});
  for (const auto& [n, ch] : status["10.0.0.9"]["channels"].items()) _linecheck_observe("10.0.0.9:" + n, ch, 1);
  const Json v = linecheck_status(status);
  EXPECT_EQ(v["pending"], Json::array({"10.0.0.9:1"}));
  EXPECT_EQ(v["passed"], Json::array());
  EXPECT_EQ(v["active"], true);
}

// With the default thresholds, RF 25 and audio 20 are the lowest passing levels; one less on
// either side fails. Text levels fail, fractional ones count.
TEST_F(LineCheckTest, PassingLevels) {
  struct Case {
    Json ch;
    bool passes;
  } cases[] = {
      {mic(25, 20), true},
      {mic(24, 20), false},
      {mic(25, 19), false},
      {Json{{"online", false}, {"rf_level", 90}, {"audio_level", 90}}, false},
      {Json{{"online", true}, {"rf_level", "N/A"}, {"audio_level", 90}}, false},
      {Json{{"online", true}, {"rf_level", 90.5}, {"audio_level", 20.0}}, true},
  };
  for (const auto& c : cases) {
    // Starting again clears the passes, so "a:1" from an earlier case cannot affect this one.
    linecheck_start();
    _linecheck_observe("a:1", c.ch, 5);
    EXPECT_EQ(linecheck_record()["passed"].contains("a:1"), c.passes) << c.ch.dump();
  }
  // The check's own level, and the RF threshold of the alerts.
  linecheck_start("50");
  _linecheck_observe("a:1", mic(80, 49), 5);
  EXPECT_FALSE(linecheck_record()["passed"].contains("a:1"));
  // RF 39 would pass the default threshold, so the refusal shows that the changed value is used.
  // SetUp resets it for the next test.
  THRESHOLDS.rf = 40;
  linecheck_start();
  _linecheck_observe("a:1", mic(39, 90), 5);
  EXPECT_FALSE(linecheck_record()["passed"].contains("a:1"));
}

TEST_F(LineCheckTest, EndsItselfWhenTheLastMicPasses) {
  Json chans{{"1", mic(80, 0)}, {"2", mic(80, 0)}};
  linecheck_start();
  EXPECT_EQ(linecheck_status(rig(Json::object()))["active"], true);  // no mic online: stays active
  _linecheck_observe("10.0.0.9:1", mic(80, 60), 3);
  // The map still says audio 0 for channel 1. Status goes by the passed list and does not look at
  // levels.
  EXPECT_EQ(linecheck_status(rig(chans))["pending"], Json::array({"10.0.0.9:2"}));
  _linecheck_observe("10.0.0.9:2", mic(80, 60), 4);
  // This call ends the check, yet still answers in the full form with an empty pending list; the
  // next call gets the short one.
  const Json v = linecheck_status(rig(chans));
  EXPECT_EQ(v["active"], false);
  EXPECT_EQ(v["ended"]["how"], "auto");
  EXPECT_EQ(v["passed"], Json::array({"10.0.0.9:1", "10.0.0.9:2"}));
  EXPECT_EQ(v["pending"], Json::array());
  // Idle: the short form keeps the passed list.
  EXPECT_EQ(linecheck_status(rig(chans)), (Json{{"active", false}, {"ended", v["ended"]}, {"passed", v["passed"]}}));
}

TEST_F(LineCheckTest, SurvivesARestart) {
  linecheck_start("35");
  _linecheck_observe("a:1", mic(80, 60), 7);
  const Json before = linecheck_record();
  // Clears memory only. The pass was saved when it was observed, so an equal record afterwards
  // must come from the file.
  reset_linecheck_for_tests();
  load_linecheck();
  EXPECT_EQ(linecheck_record(), before);
  EXPECT_EQ(before["active"], true);
  EXPECT_EQ(before["min_audio"], 35);
  // A file with members of the wrong type changes only what it may.
  settings::save("linecheck.json", Json{{"active", false}, {"passed", "nope"}, {"min_audio", "x"}});
  load_linecheck();
  // "active" is valid and is applied; the text in "passed" and "min_audio" leaves the loaded
  // values standing.
  EXPECT_EQ(linecheck_record()["active"], false);
  EXPECT_EQ(linecheck_record()["passed"], before["passed"]);
  EXPECT_EQ(linecheck_record()["min_audio"], 35);
}

TEST_F(LineCheckTest, Routes) {
  http::RouteTable routes;
  register_monitor_routes(routes);
  struct Case {
    const char* query;
    int min_audio;
  } cases[] = {{"", 20}, {"?min_audio=0", 1}, {"?min_audio=250", 100}, {"?min_audio=abc", 20}, {"?min_audio=45", 45}};
  // A missing level falls back to 20, as does "abc"; numbers outside 1..100 move to the nearest
  // end.
  for (const auto& c : cases) {
    http::FakeRequest r("POST", std::string("/linecheck/start") + c.query);
    (*routes.find_post("/linecheck/start"))(r);
    EXPECT_EQ(r.json()["ok"], 1);
    EXPECT_EQ(r.json()["linecheck"]["min_audio"], c.min_audio) << c.query;
    EXPECT_EQ(r.json()["linecheck"]["active"], true);
  }
  http::FakeRequest r("POST", "/linecheck/stop");
  (*routes.find_post("/linecheck/stop"))(r);
  EXPECT_EQ(r.json()["linecheck"]["active"], false);
  EXPECT_EQ(r.json()["linecheck"]["ended"]["how"], "manual");
}

}  // namespace
}  // namespace tess::monitor
