/*
 * Pins the flag rules for a channel record, mostly through a table of JSON records and the exact
 * flags each must give. Results are compared as whole vectors, so the order of the flags is tested
 * along with their presence. Thresholds are global and can be changed at run time, so the tests
 * that depend on them reset them first.
 */
#include "monitor/alert_flags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "monitor/thresholds.h"

namespace tess::monitor {
namespace {

using Flags = std::vector<std::string>;

// The record is kept as JSON text and parsed in the test, so a row can hold wrong types, nulls or
// something other than an object; what is printed when the row fails.
struct Case {
  const char* what;
  const char* record;
  Flags want;
};

// RF 25 passes while audio 95 and battery 2 are flagged: low RF is strictly below its limit, the
// other two include theirs. In-ear packs clip only from 99, so 96 is quiet. A battery of 1.0 is no
// integer and raises no batt. Without a numeric battery, a reading at the floor means no
// transmitter and suppresses rf; rf_dbm decides when present, so -90 outweighs a meter of 10,
// while without it a meter of 10 shows a carrier. A charger key suppresses the flags even when its
// value is null.
const Case CASES[] = {
    {"offline, RF 0", R"({"online": false, "rf_level": 0, "battery": 1})", {}},
    {"in-ear audio 96", R"({"online": true, "iem": true, "audio_level": 96})", {}},
    {"in-ear audio 100", R"({"online": true, "iem": true, "audio_level": 100, "battery": 0, "rf_level": 1})", {"clip"}},
    {"in-ear off air, no audio", R"({"online": true, "iem": true, "on_air": false})", {}},
    {"RF 10", R"({"online": true, "rf_level": 10, "audio_level": 50, "battery": 5})", {"rf"}},
    {"audio 99", R"({"online": true, "rf_level": 80, "audio_level": 99, "battery": 5})", {"clip"}},
    {"battery 1", R"({"online": true, "rf_level": 80, "audio_level": 50, "battery": 1})", {"batt"}},
    {"RF 25 exactly", R"({"online": true, "rf_level": 25, "audio_level": 50, "battery": 5})", {}},
    {"audio 95 exactly", R"({"online": true, "rf_level": 80, "audio_level": 95, "battery": 5})", {"clip"}},
    {"battery 2 exactly", R"({"online": true, "rf_level": 80, "audio_level": 50, "battery": 2})", {"batt"}},
    {"battery float 1.0", R"({"online": true, "rf_level": 80, "audio_level": 50, "battery": 1.0})", {}},
    {"battery N/A, RF 80", R"({"online": true, "rf_level": 80, "battery": "N/A"})", {}},
    {"no transmitter", R"({"online": true, "rf_level": 0, "audio_level": 0, "rf_dbm": -108, "battery": "N/A"})", {}},
    {"carrier by dBm", R"({"online": true, "rf_level": 10, "rf_dbm": -70, "battery": 40})", {"rf"}},
    {"carrier by meter", R"({"online": true, "rf_level": 10, "battery": "N/A"})", {"rf"}},
    {"no tx: meter 10 but dBm at floor", R"({"online": true, "rf_level": 10, "rf_dbm": -90, "battery": "N/A"})", {}},
    {"charger bay",
     R"({"online": true, "charge_status": "FULL", "charge_percent": 100, "rf_level": 0, "battery": 1})",
     {}},
    {"charger by null marker", R"({"online": true, "charge_percent": null, "audio_level": 100})", {}},
    {"interference", R"({"online": true, "rf_level": 80, "battery": 5, "rf": {"risk": "interference"}})", {"rfint"}},
    {"intermod", R"({"online": true, "rf_level": 80, "battery": 5, "rf": {"risk": "intermod"}})", {"rfint"}},
    {"clear reading", R"({"online": true, "rf_level": 80, "battery": 5, "rf": {"risk": "clear"}})", {}},
    {"receiver detects interference",
     R"({"online": true, "rf_level": 80, "battery": 5, "interference": true})",
     {"rfint"}},
    {"receiver detects none", R"({"online": true, "rf_level": 80, "battery": 5, "interference": false})", {}},
    {"receiver warnings", R"({"online": true, "rf_level": 80, "battery": 5, "warnings": ["rf_low"]})", {"warn"}},
    {"empty warnings", R"({"online": true, "rf_level": 80, "battery": 5, "warnings": []})", {}},
    {"offline receiver keeps quiet", R"({"online": false, "interference": true, "warnings": ["rf_low"]})", {}},
    {"tv occupied", R"({"online": true, "rf_level": 80, "battery": 5, "tv_occupied": true})", {"tv"}},
    {"all five in order",
     R"({"online": 1, "rf_level": 5, "audio_level": 100, "battery": 0, "rf": {"risk": "intermod"}, "tv_occupied": true})",
     {"rf", "clip", "batt", "rfint", "tv"}},
    {"bool meters are not numbers", R"({"online": true, "rf_level": true, "audio_level": true, "battery": true})", {}},
    {"online as empty text", R"({"online": "", "rf_level": 1, "battery": 0})", {}},
    {"not an object", R"([1, 2])", {}},
};

// The reset matters because the rows at the exact limits hold only for the default thresholds.
TEST(FlagsFor, EdgeCases) {
  reset_thresholds_for_tests();
  for (const Case& c : CASES) EXPECT_EQ(flags_for(Json::parse(c.record)), c.want) << c.what;
}

// The same record is judged twice: RF 35 raises nothing by default but is low once the limit is
// 40. flags_for therefore has to read the threshold on each call. The closing reset keeps the
// raised limit from reaching other tests, and it runs even after a failed EXPECT, which does not
// end the test.
TEST(FlagsFor, FollowsThresholds) {
  reset_thresholds_for_tests();
  const Json ch = Json::parse(R"({"online": true, "rf_level": 35, "audio_level": 50, "battery": 5})");
  EXPECT_EQ(flags_for(ch), Flags{});
  THRESHOLDS.rf = 40;
  EXPECT_EQ(flags_for(ch), Flags{"rf"});
  reset_thresholds_for_tests();
}

// With both sources raised, the receiver is named, as its own detector is asked first. The records
// have no online member: this function does not look at it, whereas flags_for stops earlier for an
// offline channel.
TEST(RfInterferenceSource, NamesWhoHeardIt) {
  EXPECT_STREQ(rf_interference_source(Json::parse(R"({"interference": true, "rf": {"risk": "intermod"}})")),
               "receiver");
  EXPECT_STREQ(rf_interference_source(Json::parse(R"({"rf": {"risk": "intermod"}})")), "scan");
  EXPECT_EQ(rf_interference_source(Json::parse(R"({"interference": false, "rf": {"risk": "clear"}})")), nullptr);
}

// A null or a text still marks a charger bay because the key is looked for, not its value. A
// battery reading alone does not, or ordinary transmitters would lose their flags.
TEST(IsChargerCh, PresenceAloneCounts) {
  EXPECT_TRUE(_is_charger_ch(Json::parse(R"({"charge_status": null})")));
  EXPECT_TRUE(_is_charger_ch(Json::parse(R"({"charge_percent": "N/A"})")));
  EXPECT_FALSE(_is_charger_ch(Json::parse(R"({"battery": 3})")));
}

}  // namespace
}  // namespace tess::monitor
