/*
 * Follows alarms from a channel record to words, and from a report through acknowledgement to the
 * log and the HTTP reply. The acknowledgement tests share the module's global state, so each one
 * resets it first and again at its end. The reset at the start is needed as well, because a failed
 * ASSERT leaves a test before its last line.
 */
#include "monitor/alarm_ack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/fake_request.h"
#include "http/route_table.h"

namespace tess::monitor {
namespace {

using Words = std::vector<std::string>;

// Each row gives a record, the flags already found for it and the alarm words wanted. The flags
// are passed in, not computed, so the rows do not depend on any threshold.
TEST(AlarmWords, AsTheDashboardNamesThem) {
  struct Case {
    const char* what;
    const char* record;
    Words flags, want;
  } cases[] = {
      {"offline hides the rest", R"({"online": false, "iem": true, "on_air": false})", {"rf"}, {"off"}},
      {"flags without the TV note", R"({"online": true})", {"rf", "tv", "warn"}, {"rf", "warn"}},
      {"in-ear RF muted", R"({"online": true, "iem": true, "on_air": false})", {}, {"muted"}},
      {"in-ear on air", R"({"online": true, "iem": true, "on_air": true})", {}, {}},
      {"a mic's on_air is not a mute", R"({"online": true, "on_air": false})", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(alarm_words(Json::parse(c.record), c.flags), c.want) << c.what;
}

// Steps through one channel's life; the order of the calls is the test, as each result depends on
// the reports before it. The report with batt alone is what makes the later rf count as new.
TEST(AlarmAck, LastsWhileTheAlarmDoes) {
  reset_acks_for_tests();
  EXPECT_EQ(note_alarms("a:1", "Vox", {"rf"}), Words{});
  EXPECT_EQ(acknowledge("a:1", "rf", "host", 100), 1);
  EXPECT_EQ(acknowledge("a:1", "rf", "phone", 101), 0) << "a second acknowledgement is not new";
  EXPECT_EQ(note_alarms("a:1", "Vox", {"rf", "batt"}), Words{"rf"}) << "a new alarm beside it is not acknowledged";
  EXPECT_EQ(note_alarms("a:1", "Vox", {"batt"}), Words{}) << "rf cleared";
  EXPECT_EQ(note_alarms("a:1", "Vox", {"rf", "batt"}), Words{}) << "rf came back: new again";
  EXPECT_EQ(acknowledge("a:1", "clip", "host", 102), 0) << "only present alarms";
  EXPECT_EQ(acknowledge("zz:9", "", "host", 102), 0) << "an unknown channel";
  reset_acks_for_tests();
}

TEST(AlarmAck, AllAtOnceAndLogged) {
  reset_acks_for_tests();
  // The channel reported without words gets no entry, so the sweep below finds three alarms: two
  // on a:1 and one on b:2.
  EXPECT_EQ(note_alarms({{"a:1", "Vox", {"rf", "batt"}}, {"b:2", "Gtr", {"off"}}, {"c:3", "Keys", {}}}),
            (std::vector<Words>{{}, {}, {}}));
  EXPECT_EQ(acknowledge("", "", "phone", 200), 3);
  EXPECT_EQ(acks_json(), Json::parse(R"({"a:1": ["rf", "batt"], "b:2": ["off"]})"));
  const Json log = ack_events_since(150);
  ASSERT_EQ(log.size(), 3u);
  // The indexes rely on key order: both events of a:1 come before that of b:2.
  EXPECT_EQ(log[0]["msg"], "Alarm acknowledged: LOW RF (phone)");
  EXPECT_EQ(log[0]["name"], "Vox");
  EXPECT_EQ(log[2]["msg"], "Alarm acknowledged: OFFLINE (phone)");
  EXPECT_EQ(log[2]["key"], "b:2");
  EXPECT_TRUE(ack_events_since(201).empty());
  // Acknowledgements are kept word by word: a:1 loses rf, which has cleared, but keeps batt.
  EXPECT_EQ(note_alarms({{"a:1", "Vox", {"batt"}}, {"b:2", "Gtr", {"off"}}}), (std::vector<Words>{{"batt"}, {"off"}}));
  reset_acks_for_tests();
}

// Reports the alarm first, since the handler can acknowledge only what is present, then calls the
// handler found in the table. The reply must carry both the number of new acknowledgements and the
// resulting set.
TEST(AlarmAck, Route) {
  reset_acks_for_tests();
  http::RouteTable routes;
  register_ack_routes(routes);
  note_alarms("a:1", "Vox", {"clip"});
  http::FakeRequest req("POST", "/alarms/ack?key=a:1&alarm=clip");
  (*routes.find_post("/alarms/ack"))(req);
  const Json reply = req.json();
  EXPECT_EQ(reply["acknowledged"], 1);
  EXPECT_EQ(reply["acks"], Json::parse(R"({"a:1": ["clip"]})"));
  reset_acks_for_tests();
}

}  // namespace
}  // namespace tess::monitor
