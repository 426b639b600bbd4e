// A laptop at a show: the gear on a cable, the internet (and the default route) on a second
// adapter. Every family must be found on the gear network all the same.
#include <gtest/gtest.h>

#include <set>

#include "tests/net/gear_net.h"
#include "tests/net/mdns_announcer.h"

namespace tess::testing::net {
namespace {

// A second adapter of the host, "wlan" in all but name, holding the default route. Its far
// end stays in the host's namespace and answers nothing.
class WifiAdapter {
 public:
  WifiAdapter() {
    must({"/usr/sbin/ip", "link", "add", NAME, "type", "veth", "peer", "name", "twifi1"});
    must({"/usr/sbin/ip", "addr", "add", "192.168.77.2/24", "dev", NAME});
    must({"/usr/sbin/ip", "link", "set", "twifi1", "up"});
    must({"/usr/sbin/ip", "link", "set", NAME, "up"});
    must({"/usr/sbin/ip", "route", "add", "default", "via", "192.168.77.1", "dev", NAME});
  }
  ~WifiAdapter() { run({"/usr/sbin/ip", "link", "del", NAME}); }
  // Datagrams the host sent out of this adapter so far.
  static long tx_packets() {
    std::ifstream in(std::string("/sys/class/net/") + NAME + "/statistics/tx_packets");
    long n = -1;
    in >> n;
    return n;
  }
  static constexpr const char* NAME = "twifi0";
};

class TwoAdapters : public GearNet {
 protected:
  void SetUp() override {
    GearNet::SetUp();
    if (IsSkipped()) return;
    wifi_ = std::make_unique<WifiAdapter>();
  }
  void TearDown() override {
    GearNet::TearDown();
    wifi_.reset();
  }
  std::unique_ptr<WifiAdapter> wifi_;
};

TEST_F(TwoAdapters, EveryFamilyIsFoundOnTheGearAdapterWhateverTheDefaultRoute) {
  std::string missing;
  if (avahi_missing(&missing))
    GTEST_SKIP() << missing << " is missing (tools/bootstrap.sh installs avahi-daemon, avahi-utils, dbus)";
  // The default route leads out of the Wi-Fi adapter; nothing routes multicast to the gear.
  std::string routes;
  run({"/usr/sbin/ip", "route", "get", "224.0.0.251"}, &routes);
  ASSERT_NE(routes.find(WifiAdapter::NAME), std::string::npos) << routes;

  add_units(
      {{"slp",
        "10.10.1.21/24",  // answers the multicast probe only
        {{"family", "shure"}, {"model", "AD4D"}, {"sweep_probe", false}, {"slp", "full"}, {"device_id", "SL-Rack"}}},
       {"ssc",
        "10.10.1.22/24",
        {{"family", "sennheiser_ssc"}, {"protocol", "v1"}, {"channels", Json::array({Json{{"name", "Announced"}}})}}},
       {"g3",
        "10.10.1.23/24",
        {{"family", "sennheiser_g3"}, {"model", "EM 300 G3"}, {"name", "Vox G3"}, {"frequency", 518.2}}},
       {"em3k",
        "10.10.1.24/24",
        {{"family", "sennheiser_3k"},
         {"channels", {{{"name", "Lead"}, {"frequency", 768.15}}, {{"name", "BV"}, {"frequency", 770.2}}}}}},
       {"x32", "10.10.1.25/24", {{"family", "console"}, {"kind", "x32"}, {"name", "FOH X32"}, {"model", "M32"}}}});
  Announcer mdns(*units_["ssc"], dir_, "em6000-22", "_ssc._udp", 45);
  ASSERT_TRUE(mdns.ready()) << mdns.output();
  start_tessarine();

  ASSERT_TRUE(wait_for(
      60,
      [&](const Json& st) {
        return online(st, "10.10.1.21") && channel_online(st, "10.10.1.22", "1") &&
               channel_online(st, "10.10.1.23", "1") && channel_online(st, "10.10.1.24", "1");
      },
      "the SLP-only Shure unit, the announced SSC receiver, the G3 unit and the EM 3732-II rack online"));
  const Json st = status();
  EXPECT_EQ(st["devices"]["10.10.1.21"]["model"], "AD4D");
  EXPECT_EQ(st["devices"]["10.10.1.22"]["channels"]["1"]["name"], "Announced");
  EXPECT_EQ(st["devices"]["10.10.1.23"]["channels"]["1"]["name"], "Vox G3");
  EXPECT_EQ(st["devices"]["10.10.1.24"]["channels"]["1"]["name"], "Lead");
  auto r = fetch(tess_->port(), "POST", "/console/discover");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json consoles = Json::parse(r.body)["consoles"];
  ASSERT_EQ(consoles.size(), 1u) << consoles.dump();
  EXPECT_EQ(consoles[0]["ip"], "10.10.1.25");
  EXPECT_EQ(consoles[0]["name"], "FOH X32");
}

TEST_F(TwoAdapters, BeforeAnyGearTheStatusSaysWhereReceiversAreLookedFor) {
  start_tessarine({{"SENNHEISER_IPS", "10.10.1.22"}});
  ASSERT_TRUE(wait_for(
      10, [&](const Json& st) { return st["backends"].size() >= 4; }, "the live backends listed"));
  const Json st = status();
  EXPECT_TRUE(st["devices"].empty());
  EXPECT_EQ(st["searching"],
            Json::parse(R"([{"name": "tbr0", "ip": "10.10.1.1"}, {"name": "twifi0", "ip": "192.168.77.2"}])"))
      << st["searching"].dump();
  std::set<std::string> names;
  for (const auto& b : st["backends"]) names.insert(b.value("name", ""));
  for (const char* n : {"Shure", "Sennheiser", "SennheiserG3", "Sennheiser3000"}) EXPECT_TRUE(names.count(n)) << n;
  // Once a receiver shows, the board has cards and no search text.
  add_units(
      {{"ssc",
        "10.10.1.22/24",
        {{"family", "sennheiser_ssc"}, {"protocol", "v1"}, {"channels", Json::array({Json{{"name", "Late"}}})}}}});
  ASSERT_TRUE(wait_for(
      40, [&](const Json& s) { return channel_online(s, "10.10.1.22", "1"); }, "the configured receiver online"));
  EXPECT_TRUE(status()["searching"].is_null());
}

}  // namespace
}  // namespace tess::testing::net
