/*
 * Feeds _maybe_notify hand-made observations with explicit times, catches the bodies in a sink
 * instead of the OS notifier, and checks which ones come out. Calls within a test build on each
 * other, since the notifier's memory carries over from one observation to the next. The last test
 * drives the preference through its HTTP route.
 */
#include "monitor/alert_notifier.h"

#include <nlohmann/json.hpp>

#include "http/fake_request.h"
#include "http/route_table.h"
#include "monitor/history_test_support.h"
#include "monitor/monitor_routes.h"

namespace tess::monitor {
namespace {

using Notifier = testing::HistoryWorld;

// At t=126 clip and batt are both new again: clip was last shown 122 s earlier and is announced,
// batt 118 s earlier and is held back. The interval runs from the last notification shown, so clip
// returning silently at t=8 doesn't restart it.
TEST_F(Notifier, StateMachine) {
  std::vector<std::string> shown;
  set_alert_sink_for_tests([&](const std::string& title, const std::string& body) {
    EXPECT_EQ(title, "Tessarine");
    shown.push_back(body);
  });
  struct Step {
    double t;
    bool online;
    std::vector<std::string> flags;
    std::vector<std::string> expect;
  } steps[] = {
      {0, true, {"batt"}, {}},                                                                  // first pass only seeds
      {2, true, {"batt"}, {}},                                                                  // nothing new
      {4, true, {"clip", "batt", "rf", "tv"}, {"Vocal 1: audio clipping", "Vocal 1: low RF"}},  // tv never
      {6, true, {}, {}},                                                                        // clearing is silent
      {8, true, {"clip", "batt"}, {"Vocal 1: low battery"}},  // clip again inside 120 s: skipped
      {10, false, {}, {"Vocal 1: went OFFLINE"}},
      {12, true, {}, {}},
      {14, false, {}, {}},                                         // offline again inside 120 s
      {126, true, {"clip", "batt"}, {"Vocal 1: audio clipping"}},  // clip last at 4, batt at 8
      {130, true, {"rfint"}, {"Vocal 1: RF interference"}},
      {140, false, {}, {"Vocal 1: went OFFLINE"}},  // 130 s after the first
  };
  for (const auto& s : steps) {
    shown.clear();
    Json ch{{"name", "Vocal 1"}, {"online", s.online}};
    _maybe_notify("10.0.0.9:1", ch, s.flags, 1000 + s.t);
    EXPECT_EQ(shown, s.expect) << "t=" << s.t;
  }
}

// The label source knows a:1 alone, so b:1 falls back to the name in its observation, and c:1,
// whose name is empty, to its key.
TEST_F(Notifier, TwoNewFlagsInTextOrderAndLabels) {
  std::vector<std::string> shown;
  set_alert_sink_for_tests([&](const std::string&, const std::string& body) { shown.push_back(body); });
  set_label_source([](const std::string& key) { return key == "a:1" ? std::string("Lead Vox") : std::string(); });
  // Seeds the three channels with no flags; without this pass the calls at time 2 would be first
  // observations and stay silent.
  for (const char* key : {"a:1", "b:1", "c:1"}) _maybe_notify(key, Json{{"online", true}, {"name", "Dev"}}, {}, 0);
  _maybe_notify("a:1", Json{{"online", true}, {"name", "Dev"}}, {"clip", "batt"}, 2);
  _maybe_notify("b:1", Json{{"online", true}, {"name", "Dev"}}, {"rf"}, 2);
  _maybe_notify("c:1", Json{{"online", true}, {"name", ""}}, {"rf"}, 2);
  EXPECT_EQ(shown, (std::vector<std::string>{"Lead Vox: low battery", "Lead Vox: audio clipping", "Dev: low RF",
                                             "c:1: low RF"}));
}

TEST_F(Notifier, ChargersAndPreferenceOff) {
  std::vector<std::string> shown;
  set_alert_sink_for_tests([&](const std::string&, const std::string& body) { shown.push_back(body); });
  const Json bay{{"online", true}, {"charge_status", "FULL"}, {"charge_percent", 100}, {"rf_level", 0}};
  _maybe_notify("bay:1", bay, {}, 0);
  _maybe_notify("bay:1", Json{{"online", false}, {"charge_status", "FULL"}}, {}, 2);
  // Chargers are turned away before anything is stored, so even the drop to offline leaves no
  // entry.
  EXPECT_FALSE(ALERT_STATE.count("bay:1"));

  // Conditions that begin while notifications are off are not announced later.
  _maybe_notify("m:1", Json{{"online", true}}, {}, 0);
  save_notify(false);
  // Stored though not announced, so batt is no longer new at time 4.
  _maybe_notify("m:1", Json{{"online", true}}, {"batt"}, 2);
  save_notify(true);
  _maybe_notify("m:1", Json{{"online", true}}, {"batt"}, 4);
  EXPECT_TRUE(shown.empty());

  // The preference persists in notify.json and is read on first use.
  save_notify(false);
  // Drops the value held in memory, so the next load_notify has to go to the file.
  reset_notifier_for_tests();
  EXPECT_FALSE(load_notify());
}

// Of these queries, on=1 turns notifications on, while on=true and a missing parameter turn them
// off. The last one switches from off to on.
TEST_F(Notifier, AllowRoute) {
  http::RouteTable routes;
  register_monitor_routes(routes);
  for (const auto& [query, on] :
       std::vector<std::pair<std::string, bool>>{{"?on=1", true}, {"?on=true", false}, {"", false}, {"?on=1", true}}) {
    http::FakeRequest r("POST", "/notify/allow" + query);
    (*routes.find_post("/notify/allow"))(r);
    EXPECT_EQ(r.json(), (Json{{"ok", 1}, {"native_alerts", on}})) << query;
    EXPECT_EQ(load_notify(), on);
  }
}

}  // namespace
}  // namespace tess::monitor
