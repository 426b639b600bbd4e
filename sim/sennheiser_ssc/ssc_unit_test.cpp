/*
 * Feeds JSON texts and REST requests straight into a Unit and checks the answers, passing scenario
 * time as a plain number so that silence is tested without waiting. Every unit is built from a
 * small JSON definition through one helper, so the parsing and the defaults of a definition are
 * covered as well.
 */
#include "sim/sennheiser_ssc/ssc_unit.h"

#include <gtest/gtest.h>

namespace tess::sim::sennheiser_ssc {
namespace {

// Works on a copy and overwrites id and family, but keeps an ip the test gave. The last field is
// the place that error messages start from, which the test of bad definitions searches for.
Unit make(const Json& def) {
  Json d = def;
  d["id"] = "u";
  d["family"] = "sennheiser_ssc";
  if (!d.contains("ip")) d["ip"] = "10.0.0.5";
  return Unit::from_def(UnitDef{"u", "sennheiser_ssc", d, "units[0]"});
}

TEST(SimSscUnit, V1AnswerFillsTheAskedLeavesOnly) {
  Unit u = make(
      {{"channels", {{{"name", "Lead"}, {"frequency", 512.345}, {"rf_dbm", -60}, {"battery", 80}, {"minutes", 240}}}}});
  const std::string q =
      R"({"m":{"rx1":{"name":null,"freq":null,"mute":null},"rx2":{"name":null}},"mates":{"tx1":{"bat_gauge":null,"bat_lifetime":null}}})";
  const Json a = Json::parse(*u.answer_v1(q, 0));
  EXPECT_EQ(a["m"]["rx1"]["name"], "Lead");
  // Definitions give MHz and answers carry kHz: 512.345 becomes 512345.
  EXPECT_EQ(a["m"]["rx1"]["freq"], 512345);
  EXPECT_EQ(a["m"]["rx1"]["mute"], false);
  EXPECT_FALSE(a["m"]["rx1"].contains("rf_level"));
  EXPECT_FALSE(a["m"].contains("rx2")) << "the unit has one channel";
  EXPECT_EQ(a["mates"]["tx1"]["bat_gauge"], 80);
  EXPECT_EQ(a["mates"]["tx1"]["bat_lifetime"], 240);
}

TEST(SimSscUnit, V1PingIdentifyAndSilence) {
  Unit u = make(Json::object());
  EXPECT_EQ(Json::parse(*u.answer_v1(R"({"osc":{"ping":null}})", 0)), Json::parse(R"({"osc":{"ping":null}})"));
  std::string note;
  u.answer_v1(R"({"m":{"rx1":{"identify":true}}})", 0, &note);
  EXPECT_EQ(note, "identify");
  EXPECT_EQ(u.identifies(), 1);
  EXPECT_FALSE(u.answer_v1("not json", 0));
  // Five seconds of silence from t = 1 cover the ping at 2 but not the one at 7.
  u.apply(Event{1, "u", "silent", Json{{"duration", 5}}, "events[0]"}, 1);
  EXPECT_FALSE(u.answer_v1(R"({"osc":{"ping":null}})", 2));
  EXPECT_TRUE(u.answer_v1(R"({"osc":{"ping":null}})", 7));
}

TEST(SimSscUnit, V2ChecksBasicAuthenticationOnEveryResource) {
  Unit u = make({{"protocol", "v2"},
                 {"password", "s3cret"},
                 {"cert", "c.pem"},
                 {"key", "k.pem"},
                 {"serial", "SN1"},
                 {"channels", {{{"name", "Vox 1"}, {"frequency", 542.9}}, {{"name", "Vox 2"}}}}});
  const std::string good = "Basic " + base64("api:s3cret");
  // Paths count channels from 0, so two channels are 0 and 1, and 2 is a 404 even with the right
  // password. The 401 cases use a channel that exists, so only the credentials can cause them.
  struct Case {
    std::string path, auth;
    int status;
  } cases[] = {{"/api/device/identity", good, 200},
               {"/api/channel/1", good, 200},
               {"/api/channel/2", good, 404},
               {"/api/channel/0", "Basic " + base64("api:wrong"), 401},
               {"/api/channel/0", "", 401}};
  for (const auto& c : cases)
    EXPECT_EQ(u.answer_v2("GET", c.path, c.auth, 0).status, c.status) << c.path << " " << c.auth;
  EXPECT_EQ(Json::parse(u.answer_v2("GET", "/api/device/identity", good, 0).body)["serial"], "SN1");
  EXPECT_EQ(Json::parse(u.answer_v2("GET", "/api/rf/channels/0", good, 0).body)["frequency"], 542900);
  EXPECT_EQ(Json::parse(u.answer_v2("GET", "/api/channel/1", good, 0).body)["name"], "Vox 2");
  EXPECT_EQ(u.answer_v2("PUT", "/api/device/identification", good, 0).status, 200);
  EXPECT_EQ(u.identifies(), 1);
}

TEST(SimSscUnit, BadDefinitionsNameTheirPlace) {
  struct Case {
    Json def;
    const char* where;
  } cases[] = {{{{"protocol", "v3"}}, "units[0].protocol"},
               {{{"protocol", "v2"}}, "units[0].cert"},
               {{{"channels", Json::array({Json::object(), Json::object(), Json::object()})}}, "units[0].channels"},
               {{{"channels", {{{"volume", 3}}}}}, "units[0].channels[0]"}};
  for (const auto& c : cases) {
    try {
      make(c.def);
      // Reached only when make() did not throw, so a definition accepted by mistake is reported
      // with its JSON.
      ADD_FAILURE() << c.def.dump();
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tess::sim::sennheiser_ssc
