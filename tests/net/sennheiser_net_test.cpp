// Live-mode tessarine against simulated Sennheiser G3 units and EM 3732-II racks on a
// private show network.
#include <gtest/gtest.h>

#include "tests/net/gear_net.h"

namespace tess::testing::net {
namespace {

using SennheiserNet = GearNet;

// The frequency goes in as a plain number of megahertz and is expected back as text with three
// decimals: 518.2 here becomes "518.200 MHz" in the status.
Json g3(const std::string& model, const std::string& name, double mhz) {
  return Json{{"family", "sennheiser_g3"}, {"model", model}, {"name", name}, {"frequency", mhz}};
}

// Only the second channel is given "tx" false, so one rack offers a test both a channel on air and
// a silent one.
Json em3k(const std::string& a, double fa, const std::string& b, double fb) {
  return Json{{"family", "sennheiser_3k"},
              {"channels", {{{"name", a}, {"frequency", fa}}, {{"name", b}, {"frequency", fb}, {"tx", false}}}}};
}

// Looks a channel up without failing while a unit is still missing: the result is then a static
// empty object, on which value() gives the caller's default. The contains() checks come first
// because operator[] on a const Json must not be given an absent key. Otherwise the result refers
// into st, so st has to outlive it.
const Json& channel(const Json& st, const std::string& ip, const std::string& ch) {
  static const Json none = Json::object();
  const Json& d = st["devices"];
  if (!d.contains(ip) || !d[ip]["channels"].contains(ch)) return none;
  return d[ip]["channels"][ch];
}

TEST_F(SennheiserNet, SweptG3UnitsAppearWithTheirMeters) {
  add_units({{"em", "10.10.1.21/24", g3("EM 300 G3", "Vox 1", 518.2)},
             {"iem", "10.10.1.22/24", g3("SR 300 IEM G3", "Mon 1", 486.05)}});
  start_tessarine({{"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      30,
      [&](const Json& st) {
        // The two kinds of unit show that they are live under different keys, "tx" for the EM and
        // "on_air" for the SR. The false defaults make a poll taken before either has appeared
        // count as not yet.
        return channel(st, "10.10.1.21", "1").value("tx", false) &&
               channel(st, "10.10.1.22", "1").value("on_air", false);
      },
      "both swept G3 units on air"));
  // One snapshot serves all the checks that follow; em and iem are references into it, so it must
  // stay in scope.
  const Json st = status();
  const Json& em = st["devices"]["10.10.1.21"];
  EXPECT_EQ(em["model"], "Sennheiser EM G3");
  EXPECT_EQ(em["vendor"], "Sennheiser");
  EXPECT_EQ(em["channels"]["1"]["name"], "Vox 1");
  EXPECT_EQ(em["channels"]["1"]["frequency"], "518.200 MHz");
  EXPECT_EQ(em["channels"]["1"]["battery"], 5);
  EXPECT_GT(em["channels"]["1"].value("rf_level", 0), 0);
  const Json& iem = st["devices"]["10.10.1.22"];
  EXPECT_EQ(iem["model"], "Sennheiser SR G3 IEM");
  EXPECT_EQ(iem["channels"]["1"]["iem"], true);
  EXPECT_EQ(iem["channels"]["1"]["name"], "Mon 1");
  // The health entry offers what a calibration screen needs.
  bool found = false;
  // The entry is searched for by name, and found makes the test fail if no entry matches; without
  // it the checks in the loop could be skipped unnoticed.
  for (const auto& b : st["backends"])
    if (b.value("name", "") == "SennheiserG3") {
      found = true;
      EXPECT_GT(b["peaks"].value("rf", 0), 0) << b.dump();
      // This is the full-scale value before any calibration; the request further down is expected
      // to replace it with the recorded peak.
      EXPECT_EQ(b["cal"]["rf_max"], 116) << b.dump();
    }
  EXPECT_TRUE(found) << st["backends"].dump();

  // Calibrating from the peaks makes the strongest RF seen full scale.
  auto r = fetch(tess_->port(), "POST", "/g3/calibrate?use_peaks=1");
  ASSERT_EQ(r.status, 200);
  const Json cal = Json::parse(r.body);
  EXPECT_EQ(cal["ok"], 1);
  // Both numbers come from the same reply, so a meter that moves between two requests cannot upset
  // the comparison.
  EXPECT_EQ(cal["cal"]["rf_max"], cal["peaks"]["rf"]);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "g3_cal.json"));
}

TEST_F(SennheiserNet, ConfiguredG3UnitsOnlyAndSilenceGoesOffline) {
  add_units({{"far", "10.10.2.21/24", g3("EM 500 G3", "Far", 540.0)},
             {"near", "10.10.1.23/24", g3("EM 300 G3", "Near", 541.0)}});
  start_tessarine({{"SENNHEISER_G3_IPS", "10.10.2.21"}, {"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      30, [&](const Json& st) { return channel(st, "10.10.2.21", "1").value("name", "") == "Far"; },
      "the configured G3 unit on the routed network"));
  units_["far"]->cable(false);
  // The default of true keeps a missing "online" key from passing as offline; only an explicit
  // false ends the wait.
  EXPECT_TRUE(wait_for(
      15, [&](const Json& st) { return st["devices"]["10.10.2.21"].value("online", true) == false; },
      "the unplugged unit offline"));
  // No sweep runs with a configured list: the unit beside the host never shows.
  EXPECT_FALSE(devices().contains("10.10.1.23"));
}

TEST_F(SennheiserNet, Em3kRacksFoundBySweepAndHeardOnMulticast) {
  // "near" is on the host's /24 and found by the sweep. "far" is on a network the host
  // never sweeps; only another controller asks it, and its multicast answers reach us.
  Json controller = {{"family", "sennheiser_3k"}, {"target", "10.10.2.20"}};
  add_units({{"near", "10.10.1.31/24", em3k("Lead", 768.15, "BV", 770.2)},
             {"far", "10.10.2.20/24", em3k("Far A", 660.5, "Far B", 661.0)},
             {"ctl", "10.10.2.30/24", controller}});
  start_tessarine({{"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      40,
      [&](const Json& st) {
        // Channel 2 is awaited by its name alone, because it never transmits and a wait for "tx"
        // would run out.
        return channel(st, "10.10.1.31", "1").value("tx", false) && channel(st, "10.10.1.31", "2").contains("name") &&
               channel(st, "10.10.2.20", "1").value("name", "") == "Far A";
      },
      "the swept rack on air and the far rack heard"));
  const Json st = status();
  const Json& near = st["devices"]["10.10.1.31"];
  EXPECT_EQ(near["model"], "Sennheiser EM 3732-II");
  EXPECT_EQ(near["channels"]["1"]["name"], "Lead");
  EXPECT_EQ(near["channels"]["1"]["frequency"], "768.150 MHz");
  EXPECT_EQ(near["channels"]["2"]["name"], "BV");
  EXPECT_EQ(near["channels"]["2"]["tx"], false);
  // A channel without a transmitter is expected to have a null level, which differs from a
  // measured level of 0.
  EXPECT_EQ(near["channels"]["2"]["rf_level"], nullptr);
  EXPECT_EQ(st["devices"]["10.10.2.20"]["channels"]["1"]["frequency"], "660.500 MHz");
  EXPECT_FALSE(st["devices"].contains("10.10.2.30"));  // the controller's requests register nothing
}

}  // namespace
}  // namespace tess::testing::net
