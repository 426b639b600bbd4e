// Live-mode tessarine against simulated Shure racks on a private show network.
#include <gtest/gtest.h>

#include <set>

#include "tests/net/gear_net.h"

namespace tess::testing::net {
namespace {

class ShureNet : public GearNet {};

Json model(const std::string& m) {
  return Json{{"model", m}, {"slp", "off"}};
}

TEST_F(ShureNet, DynamicDiscoveryFindsSixteenUnitsOnTwoSubnets) {
  // Eight units on the host's own /24 (half of them also answer the multicast probe), eight
  // on 10.10.2.0/24 that answer no probe: the sweep can only reach them because a unit the
  // host already knows (from its cache) lives there.
  const char* near_models[] = {"AD4Q", "AD4D", "ULXD4D", "ULXD4Q", "QLXD4", "SLXD4", "P10T", "SBC220"};
  const char* far_models[] = {"AD4D", "ULXD4", "ULXD4D", "QLXD4", "SLXD4D", "AD4Q", "P10T", "SBC450"};
  std::vector<UnitDef> defs;
  std::map<std::string, std::string> want;  // address to model
  for (int i = 0; i < 8; ++i) {
    Json n = model(near_models[i]);
    if (i % 2 == 0) n["slp"] = "full";
    defs.push_back({"n" + std::to_string(i), "10.10.1." + std::to_string(11 + i) + "/24", n});
    defs.push_back({"f" + std::to_string(i), "10.10.2." + std::to_string(21 + i) + "/24", model(far_models[i])});
    want["10.10.1." + std::to_string(11 + i)] = near_models[i];
    want["10.10.2." + std::to_string(21 + i)] = far_models[i];
  }
  add_units(defs);
  std::ofstream(dir_ / "data" / "devices_cache.json")
      << R"({"10.10.2.21": {"model": "AD4D", "device_id": "f0", "num_bays": 8, "num_bays_locked": false}})";
  start_tessarine({{"LAKE_IP", "10.10.1.254"}});

  ASSERT_TRUE(wait_for(
      60,
      [&](const Json& st) {
        for (const auto& [ip, m] : want) {
          if (!online(st, ip) || st["devices"][ip].value("model", "") != m) return false;
        }
        return true;
      },
      "all 16 units online with their models"));
  const Json d = devices();
  EXPECT_EQ(d.size(), 16u) << d.dump();
  EXPECT_EQ(d["10.10.1.11"]["channels"].size(), 4u);                      // AD4Q
  EXPECT_EQ(d["10.10.2.26"]["channels"].size(), 4u);                      // AD4Q on the far network
  EXPECT_EQ(d["10.10.2.28"]["channels"]["3"]["name"], "Bay 3");           // SBC450: four bays
  EXPECT_EQ(d["10.10.1.17"]["channels"]["1"].value("iem", false), true);  // P10T
}

TEST_F(ShureNet, UnitsThatOnlyAnswerTheMulticastProbeAppear) {
  // None of these answers the sweep's identity probe; the multicast probe is their only way in.
  Json full = {{"model", "AD4D"},
               {"sweep_probe", false},
               {"slp", "full"},
               {"device_id", "SL-Rack"},
               {"cid", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}};
  Json addr8 = {{"model", "ULXD4D"}, {"sweep_probe", false}, {"slp", "addr8"}};
  Json mute = {{"model", "QLXD4"}, {"sweep_probe", false}, {"slp", "off"}};
  add_units({{"slp", "10.10.1.21/24", full}, {"short", "10.10.1.22/24", addr8}, {"none", "10.10.1.23/24", mute}});
  start_tessarine({{"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      30,
      [&](const Json& st) {
        return channel_online(st, "10.10.1.21", "2") && channel_online(st, "10.10.1.22", "2") &&
               st["devices"]["10.10.1.22"].value("model", "") == "ULXD4D";
      },
      "both probe-only units online with their channels"));
  Json d = devices();
  EXPECT_EQ(d["10.10.1.21"]["model"], "AD4D");
  EXPECT_EQ(d["10.10.1.21"]["cid"], "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(d["10.10.1.21"]["device_id"], "SL-Rack");
  // The unit that answers neither way stays unknown, also after the sweep has passed it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(devices().contains("10.10.1.23"));
}

TEST_F(ShureNet, AStandardSlpAgentIsAskedForItsAttributes) {
  // Its Service Reply carries only the URL, as RFC 2608 has it; model, name and component ID
  // come only in the Attribute Reply.
  Json standard = {{"model", "ULXD4Q"},
                   {"sweep_probe", false},
                   {"slp", "standard"},
                   {"device_id", "Std Rack"},
                   {"cid", "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809"}};
  add_units({{"std", "10.10.1.24/24", standard}});
  start_tessarine({{"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      30, [&](const Json& st) { return channel_online(st, "10.10.1.24", "4"); },
      "the unit online with its four channels"));
  const Json d = devices()["10.10.1.24"];
  EXPECT_EQ(d["model"], "ULXD4Q");
  EXPECT_EQ(d["device_id"], "Std Rack");
  EXPECT_EQ(d["cid"], "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809");
  EXPECT_NE(units_["std"]->sim_output().find("SLP attribute request"), std::string::npos);
}

TEST_F(ShureNet, ConfiguredModeShowsOnlyTheConfiguredUnits) {
  add_units({{"a", "10.10.1.11/24", model("AD4Q")},
             {"b", "10.10.1.20/24", model("ULXD4D")},
             {"c", "10.10.1.30/24", model("QLXD4")}});
  // A single address becomes a card even with nothing behind it; a range entry does not.
  start_tessarine({{"SHURE_IPS", "10.10.1.11, 10.10.1.20-21, 10.10.1.40"}, {"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      30,
      [&](const Json& st) {
        return online(st, "10.10.1.11") && online(st, "10.10.1.20") && st["devices"].contains("10.10.1.40");
      },
      "both configured units online and the empty address as a card"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Json d = devices();
  std::set<std::string> ips;
  for (auto it = d.begin(); it != d.end(); ++it) ips.insert(it.key());
  EXPECT_EQ(ips, (std::set<std::string>{"10.10.1.11", "10.10.1.20", "10.10.1.40"}));
  EXPECT_EQ(d["10.10.1.11"]["model"], "AD4Q");
  EXPECT_EQ(d["10.10.1.40"]["model"], "Shure Receiver (Configured)");
  EXPECT_EQ(d["10.10.1.40"]["online"], false);
}

TEST_F(ShureNet, HiddenModelsNeverShow) {
  add_units({{"rx", "10.10.1.11/24", model("AD4D")},
             {"adtd", "10.10.1.12/24", Json{{"model", "ADTD"}, {"slp", "full"}}},
             {"sbc441", "10.10.1.13/24", model("SBC441")},
             {"ad8c", "10.10.1.14/24", Json{{"model", "AD8C"}, {"slp", "full"}}}});
  start_tessarine({{"LAKE_IP", "10.10.1.254"}});
  const auto end = Clock::now() + std::chrono::seconds(40);
  bool seen_rx = false;
  int polls_after = 0;
  std::set<std::string> shown;
  // Until the visible unit has been online for 5 s: by then both the sweep and the multicast
  // probe have met every hidden unit.
  while (Clock::now() < end && polls_after < 20) {
    Json d = devices();
    for (auto it = d.begin(); it != d.end(); ++it) shown.insert(it.key());
    if (d.contains("10.10.1.11") && d["10.10.1.11"].value("online", false)) seen_rx = true;
    if (seen_rx) ++polls_after;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(seen_rx);
  EXPECT_EQ(shown, (std::set<std::string>{"10.10.1.11"}));
}

TEST_F(ShureNet, AddressSwapKeepsLabelsWithTheirUnits) {
  add_units({{"alpha", "10.10.1.11/24", Json{{"model", "AD4D"}, {"slp", "off"}, {"device_id", "Alpha-Rack"}}},
             {"bravo", "10.10.1.12/24", Json{{"model", "AD4D"}, {"slp", "off"}, {"device_id", "Bravo-Rack"}}}});
  start_tessarine({{"SHURE_IPS", "10.10.1.11,10.10.1.12"}, {"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      20,
      [&](const Json& st) {
        return online(st, "10.10.1.11") && st["devices"]["10.10.1.11"].value("device_id", "") == "Alpha-Rack" &&
               online(st, "10.10.1.12") && st["devices"]["10.10.1.12"].value("device_id", "") == "Bravo-Rack";
      },
      "both units online with their names"));
  ASSERT_EQ(fetch(tess_->port(), "POST", "/label?key=10.10.1.11:1&name=Lead").status, 200);
  ASSERT_EQ(fetch(tess_->port(), "POST", "/label?key=10.10.1.12:2&name=Keys").status, 200);
  status();  // a pass that records both units where they are now

  // The two units reboot and come back on each other's address.
  auto& a = *units_["alpha"];
  auto& b = *units_["bravo"];
  a.stop_sim();
  b.stop_sim();
  a.set_address("10.10.1.12/24");
  b.set_address("10.10.1.11/24");
  must({"/usr/sbin/ip", "neigh", "flush", "dev", ShowNet::BRIDGE});
  a.start_sim(scenario_, {"--only", "alpha", "--ip", "alpha=10.10.1.12"});
  b.start_sim(scenario_, {"--only", "bravo", "--ip", "bravo=10.10.1.11"});

  ASSERT_TRUE(wait_for(
      40,
      [&](const Json& st) {
        const Json& l = st["labels"];
        return st["devices"]["10.10.1.11"].value("device_id", "") == "Bravo-Rack" &&
               st["devices"]["10.10.1.12"].value("device_id", "") == "Alpha-Rack" &&
               l.value("10.10.1.12:1", "") == "Lead" && l.value("10.10.1.11:2", "") == "Keys";
      },
      "labels moved with their units"));
  const Json l = status()["labels"];
  EXPECT_FALSE(l.contains("10.10.1.11:1")) << l.dump();
  EXPECT_FALSE(l.contains("10.10.1.12:2")) << l.dump();
}

TEST_F(ShureNet, PulledCableTurnsTheCardOfflineAndBack) {
  add_units({{"pulled", "10.10.1.11/24", model("ULXD4D")}, {"stays", "10.10.1.12/24", model("QLXD4")}});
  start_tessarine({{"SHURE_IPS", "10.10.1.11,10.10.1.12"}, {"LAKE_IP", "10.10.1.254"}});
  ASSERT_TRUE(wait_for(
      20,
      [&](const Json& st) { return channel_online(st, "10.10.1.11", "2") && channel_online(st, "10.10.1.12", "1"); },
      "both units streaming"));
  units_["pulled"]->cable(false);
  // Nothing closes the connection: only the silence tells.
  ASSERT_TRUE(wait_for(
      25,
      [&](const Json& st) {
        return !online(st, "10.10.1.11") && !channel_online(st, "10.10.1.11", "1") &&
               !channel_online(st, "10.10.1.11", "2");
      },
      "the unit without its cable offline"));
  Json d = devices();
  EXPECT_EQ(d["10.10.1.11"]["channels"]["1"]["rf_level"], 0);
  EXPECT_EQ(d["10.10.1.11"]["channels"]["1"]["audio_level"], 0);
  EXPECT_TRUE(d["10.10.1.12"].value("online", false)) << "the other unit stays online";

  units_["pulled"]->cable(true);
  EXPECT_TRUE(wait_for(
      20,
      [&](const Json& st) { return channel_online(st, "10.10.1.11", "1") && channel_online(st, "10.10.1.11", "2"); },
      "the unit online again with its cable back"));
}

// The receiver's own interference alarm reaches the card's flags, named as the receiver's, and
// an acknowledgement is shared, logged, and forgotten once the alarm clears.
TEST_F(ShureNet, ReceiverInterferenceAlarmIsFlaggedAndAcknowledged) {
  Json unit = model("AD4Q");
  unit["channels"] = Json::array({Json{{"interference", true}}, Json::object()});
  add_units({{"rack", "10.10.1.11/24", unit}});
  start_tessarine({{"SHURE_IPS", "10.10.1.11"}, {"LAKE_IP", "10.10.1.254"}});
  auto flags_of = [](const Json& st, const char* ch) {
    const Json& c = st["devices"]["10.10.1.11"]["channels"][ch];
    return c.contains("flags") ? c["flags"] : Json::array();
  };
  ASSERT_TRUE(wait_for(
      20,
      [&](const Json& st) {
        return channel_online(st, "10.10.1.11", "2") && flags_of(st, "1") == Json::array({"rfint"});
      },
      "channel 1 flagged rfint by its receiver"));
  Json st = status();
  const Json& ch1 = st["devices"]["10.10.1.11"]["channels"]["1"];
  EXPECT_EQ(ch1["flag_src"], Json({{"rfint", "receiver"}}));
  EXPECT_FALSE(ch1.contains("acked"));
  EXPECT_EQ(flags_of(st, "2"), Json::array());

  auto ack = fetch(tess_->port(), "POST", "/alarms/ack?key=10.10.1.11:1&alarm=rfint");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(Json::parse(ack.body)["acknowledged"], 1);
  st = status();
  EXPECT_EQ(st["devices"]["10.10.1.11"]["channels"]["1"]["acked"], Json::array({"rfint"}));
  auto log = fetch(tess_->port(), "GET", "/eventlog?mins=5");
  EXPECT_NE(log.body.find("Alarm acknowledged: RF INTERFERENCE (host)"), std::string::npos) << log.body;
}

}  // namespace
}  // namespace tess::testing::net
