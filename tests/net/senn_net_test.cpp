// Live-mode tessarine against simulated Sennheiser SSC receivers on a private show network.
#include <set>

#include "tests/net/gear_net.h"
#include "tests/net/mdns_announcer.h"

namespace tess::testing::net {
namespace {

class SennNet : public GearNet {
 protected:
  // Call this before start_tessarine when the settings must be there at startup; later changes in
  // these tests go through POST /sennheiser/config. It replaces the whole file.
  void write_settings(const Json& cfg) { std::ofstream(dir_ / "data" / "sennheiser.json") << cfg.dump(); }
  // An absent device or channel gives an empty object, so callers can use value() with a default
  // while they wait. That default decides how absence counts: value("online", false) treats a
  // missing card as offline, value("online", true) as online.
  static Json channel(const Json& st, const std::string& ip, const std::string& ch) {
    const Json& d = st["devices"];
    if (!d.contains(ip) || !d[ip]["channels"].contains(ch)) return Json::object();
    return d[ip]["channels"][ch];
  }
  // Finds the backend entry named "Sennheiser" in the status. Without one it gives an empty
  // object, so waits on needs_pass or bad_pass fall back to their default and keep polling.
  static Json health(const Json& st) {
    if (st.contains("backends"))
      for (const auto& b : st["backends"])
        if (b.value("name", "") == "Sennheiser") return b;
    return Json::object();
  }
};

// Mixes two SSC v1 receivers, one of them in another subnet, with a password-protected v2
// receiver, and follows them from first contact to an identify command arriving at the simulators.
TEST_F(SennNet, ConfiguredReceiversShowTheirChannelsAndIdentify) {
  make_cert();
  const Json rack = Json::array({{{"name", "Lead Vox"},
                                  {"frequency", 512.345},
                                  {"rf_dbm", -60},
                                  {"af_dbfs", -12},
                                  {"battery", 80},
                                  {"minutes", 240}},
                                 {{"name", "Spare"}, {"frequency", 514.0}, {"muted", true}, {"battery", 30}}});
  const Json four = Json::array({{{"name", "Vox 1"}, {"frequency", 542.9}, {"rf_dbm", -62}, {"battery", 80}},
                                 {{"name", "Vox 2"}},
                                 {{"name", "Vox 3"}},
                                 {{"name", "Vox 4"}}});
  std::vector<UnitDef> defs;
  defs.push_back({"em6000", "10.10.1.31/24", Json{{"protocol", "v1"}, {"channels", rack}}});
  defs.push_back(
      {"far", "10.10.2.32/24", Json{{"protocol", "v1"}, {"channels", Json::array({Json{{"name", "Far Mic"}}})}}});
  defs.push_back(
      {"ewdx", "10.10.1.33/24",
       v2_unit(Json{{"password", "stage-pw"}, {"serial", "1234567"}, {"model", "EW-DX EM 4"}, {"channels", four}})});
  add_units(defs, "sennheiser_ssc");
  write_settings({{"ips", {"10.10.1.31", "10.10.1.33", "10.10.1.99"}}, {"v2_user", "api"}, {"v2_pass", "stage-pw"}});
  start_tessarine({{"SENNHEISER_IPS", "10.10.2.32"}});

  // Waits on the last channel of the two multi-channel receivers, 2 and 4, rather than on the
  // first.
  ASSERT_TRUE(wait_for(
      30,
      [&](const Json& st) {
        return channel(st, "10.10.1.31", "2").value("online", false) &&
               channel(st, "10.10.1.33", "4").value("online", false) &&
               channel(st, "10.10.2.32", "1").value("online", false);
      },
      "both SSC v1 receivers and the SSC v2 receiver online"));
  const Json st = status();
  const Json lead = channel(st, "10.10.1.31", "1");
  EXPECT_EQ(lead["name"], "Lead Vox");
  EXPECT_EQ(lead["frequency"], "512.345 MHz");
  // The simulated -60 dBm must land near 80 on the program's level scale; the margin of 6 accepts
  // 74 to 86.
  EXPECT_NEAR(lead["rf_level"].get<double>(), 80, 6);
  EXPECT_GT(lead["audio_level"].get<int>(), 50);
  EXPECT_EQ(lead["battery"], 4);
  EXPECT_EQ(lead["battery_runtime"], 240);
  // Channel 2 is the "Spare" that was set up muted, so it must not count as on air.
  EXPECT_EQ(channel(st, "10.10.1.31", "2")["on_air"], false);
  EXPECT_EQ(channel(st, "10.10.2.32", "1")["name"], "Far Mic");
  const Json& ewdx = st["devices"]["10.10.1.33"];
  EXPECT_EQ(ewdx["model"], "EW-DX EM 4");
  EXPECT_EQ(ewdx["serial"], "1234567");
  EXPECT_EQ(channel(st, "10.10.1.33", "1")["frequency"], "542.900 MHz");
  EXPECT_FALSE(st["devices"].contains("10.10.1.99")) << "nothing answers there";

  const Json h = health(st);
  EXPECT_EQ(h["has_pass"], true);
  EXPECT_EQ(h["bad_pass"], Json::array());
  EXPECT_EQ(h["connected"], 4) << h.dump();
  // The password is in no reply.
  for (const char* path : {"/status", "/sennheiser/config", "/api/v1/state"})
    EXPECT_EQ(fetch(tess_->port(), "GET", path).body.find("stage-pw"), std::string::npos) << path;

  for (const char* key : {"10.10.1.31:1", "10.10.1.33:2"})
    EXPECT_EQ(Json::parse(fetch(tess_->port(), "POST", std::string("/identify?key=") + key).body)["ok"], 1) << key;
  // The ok reply does not prove that the command arrived, so the simulators' output is polled for
  // up to 5 s. The loop gives no verdict itself; the checks after it do.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && (units_["em6000"]->sim_output().find("identify") == std::string::npos ||
                                     units_["ewdx"]->sim_output().find("identify") == std::string::npos))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(units_["em6000"]->sim_output().find(": identify"), std::string::npos);
  EXPECT_NE(units_["ewdx"]->sim_output().find(": identify"), std::string::npos);
  EXPECT_EQ(tess_->output().find("stage-pw"), std::string::npos) << "the password is never printed";
}

// Walks one running program through three states: no password, listed in needs_pass; a wrong one,
// listed in bad_pass; the right one, and the card appears. start_tessarine is called once, so each
// change has to take effect live.
TEST_F(SennNet, SavingThePasswordReconnectsWithoutRestart) {
  make_cert();
  add_units({{"ewdx", "10.10.1.41/24",
              v2_unit(Json{{"password", "right"}, {"channels", Json::array({Json{{"name", "Host"}}})}})}},
            "sennheiser_ssc");
  // No v2_pass is written, which is what puts the receiver into needs_pass.
  write_settings({{"ips", {"10.10.1.41"}}});
  start_tessarine();
  ASSERT_TRUE(wait_for(
      20, [&](const Json& st) { return health(st).value("needs_pass", Json::array()) == Json::array({"10.10.1.41"}); },
      "the receiver listed as needing a password"));
  EXPECT_FALSE(status()["devices"].contains("10.10.1.41"));

  auto post = [&](const Json& body) {
    return fetch(tess_->port(), "POST", "/sennheiser/config", body.dump(), {{"Content-Type", "application/json"}});
  };
  // Saving answers ok even for a wrong password, because the reply only covers the saving; the
  // receiver's refusal shows up later in bad_pass.
  ASSERT_EQ(Json::parse(post({{"v2_pass", "wrong"}}).body)["ok"], 1);
  ASSERT_TRUE(wait_for(
      20, [&](const Json& st) { return health(st).value("bad_pass", Json::array()) == Json::array({"10.10.1.41"}); },
      "the wrong password reported"));
  ASSERT_EQ(Json::parse(post({{"v2_pass", "right"}}).body)["ok"], 1);
  ASSERT_TRUE(wait_for(
      20, [&](const Json& st) { return channel(st, "10.10.1.41", "1").value("name", "") == "Host"; }, "the card"));
  // The settings reply may say that a password is set but must not carry the password itself.
  const Json cfg = Json::parse(fetch(tess_->port(), "GET", "/sennheiser/config").body);
  EXPECT_EQ(cfg["has_pass"], true);
  EXPECT_FALSE(cfg.contains("v2_pass"));
}

TEST_F(SennNet, SscV1OverTcpShowsTheChannelsAndIdentifies) {
  add_units(
      {{"tcp", "10.10.1.35/24",
        Json{{"protocol", "v1"},
             {"v1_tcp", true},
             {"channels", Json::array({Json{{"name", "TCP Vox"}, {"frequency", 530.5}}, Json{{"name", "TCP Gtr"}}})}}}},
      "sennheiser_ssc");
  write_settings({{"ips", {"10.10.1.35"}}});
  // TCP is chosen on both sides, by v1_tcp on the simulated unit and SENN_SSC_TCP here.
  start_tessarine({{"SENN_SSC_TCP", "1"}, {"SENN_MDNS", "0"}});
  ASSERT_TRUE(wait_for(
      20, [&](const Json& st) { return channel(st, "10.10.1.35", "2").value("online", false); },
      "both channels over TCP"));
  const Json st = status();
  EXPECT_EQ(channel(st, "10.10.1.35", "1")["name"], "TCP Vox");
  EXPECT_EQ(channel(st, "10.10.1.35", "1")["frequency"], "530.500 MHz");
  EXPECT_EQ(Json::parse(fetch(tess_->port(), "POST", "/identify?key=10.10.1.35:1").body)["ok"], 1);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && units_["tcp"]->sim_output().find(": identify") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(units_["tcp"]->sim_output().find(": identify"), std::string::npos);
  // The TCP session survives a silent spell of the receiver and resumes.
  units_["tcp"]->cable(false);
  // The default is true, so a card that vanished would count as online and the wait would go on:
  // the channel has to stay listed and be marked offline.
  ASSERT_TRUE(wait_for(
      15, [&](const Json& st) { return !channel(st, "10.10.1.35", "1").value("online", true); },
      "offline with the cable out"));
  units_["tcp"]->cable(true);
  ASSERT_TRUE(wait_for(
      20, [&](const Json& st) { return channel(st, "10.10.1.35", "1").value("online", false); },
      "online again over TCP"));
}

// The receiver changes its own password while the program is connected. The program must notice
// the refusal, take the card offline, and recover once the new password is saved.
TEST_F(SennNet, SscV2PasswordRightWrongAndChangedOnTheReceiver) {
  make_cert();
  // The receiver's password is changed on the receiver 12 s in.
  add_units({{"ewdx", "10.10.1.42/24",
              v2_unit(Json{{"password", "first"}, {"channels", Json::array({Json{{"name", "Host"}}})}})}},
            "sennheiser_ssc",
            Json::array({Json{{"at", 12}, {"unit", "ewdx"}, {"kind", "password"}, {"password", "second"}}}));
  // Configured by the operator, with the right password.
  write_settings({{"ips", {"10.10.1.42"}}, {"v2_user", "api"}, {"v2_pass", "first"}});
  start_tessarine({{"SENN_MDNS", "0"}});
  // The 10 s limit is shorter than the 12 s at which the password changes, so the card has to come
  // up while "first" is still valid.
  ASSERT_TRUE(wait_for(
      10, [&](const Json& st) { return channel(st, "10.10.1.42", "1").value("online", false); },
      "the card with the right password"));
  EXPECT_EQ(health(status())["bad_pass"], Json::array());
  // The 25 s leave room for the change at 12 s and for the program to notice it afterwards.
  ASSERT_TRUE(wait_for(
      25, [&](const Json& st) { return health(st).value("bad_pass", Json::array()) == Json::array({"10.10.1.42"}); },
      "the changed password reported"));
  // As the default is true, the card must still be listed and be offline; a missing card would
  // fail this check.
  EXPECT_FALSE(channel(status(), "10.10.1.42", "1").value("online", true))
      << "no card stays online on a refused password";
  auto post = [&](const Json& body) {
    return fetch(tess_->port(), "POST", "/sennheiser/config", body.dump(), {{"Content-Type", "application/json"}});
  };
  ASSERT_EQ(Json::parse(post({{"v2_pass", "wrong"}}).body)["ok"], 1);
  ASSERT_TRUE(wait_for(
      20, [&](const Json& st) { return health(st).value("bad_pass", Json::array()) == Json::array({"10.10.1.42"}); },
      "a wrong password refused"));
  ASSERT_EQ(Json::parse(post({{"v2_pass", "second"}}).body)["ok"], 1);
  // Both conditions are needed: the card online again and the receiver gone from bad_pass.
  ASSERT_TRUE(wait_for(
      20,
      [&](const Json& st) {
        return channel(st, "10.10.1.42", "1").value("online", false) && health(st)["bad_pass"].empty();
      },
      "the card back with the new password"));
  // This is a plain substring search, so a log message using the ordinary word "first", "second"
  // or "wrong" would fail it as well.
  for (const char* pw : {"first", "second", "wrong"}) EXPECT_EQ(tess_->output().find(pw), std::string::npos) << pw;
}

TEST_F(SennNet, SscV1SubscriptionUpdatesShowBetweenPolls) {
  // A stamped receiver reports a new frequency every 10 ms of the wall clock; it pushes at
  // 100 ms while the client polls every 0.5 s.
  add_units({{"stamp", "10.10.1.36/24",
              Json{{"protocol", "v1"}, {"stamp", true}, {"channels", Json::array({Json{{"name", "S"}}})}}}},
            "sennheiser_ssc");
  write_settings({{"ips", {"10.10.1.36"}}});
  start_tessarine({{"SENN_MDNS", "0"}});
  ASSERT_TRUE(wait_for(
      15, [&](const Json& st) { return channel(st, "10.10.1.36", "1").value("online", false); },
      "the stamped receiver online"));
  // The set keeps distinct frequencies only, so its size tells how many different updates became
  // visible.
  std::set<std::string> seen;
  // Thirty samples 100 ms apart cover about 3 s. Pushes every 100 ms could give close to 30 values
  // and polling about 7, so a limit of more than 14 separates the two and leaves slack for a slow
  // machine.
  for (int i = 0; i < 30; ++i) {
    seen.insert(channel(status(), "10.10.1.36", "1").value("frequency", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Polls alone would give about 2 values a second (some 7 in 3 s).
  EXPECT_GT(seen.size(), 14u) << "pushed updates were not shown as they came";
}

}  // namespace
}  // namespace tess::testing::net

namespace tess::testing::net {
namespace {

class SennMdns : public GearNet {};

// No address is configured by file or environment, so the receiver can only be found through its
// announcement. The second unit announces the same service type but never answers, and must not
// get a card.
TEST_F(SennMdns, AnnouncedReceiverIsFoundAndForeignChatterIsNot) {
  // Checked before anything is built, so a machine without these programs skips the test instead
  // of failing it.
  for (const char* p : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish", "/usr/bin/dbus-daemon"})
    if (::access(p, X_OK) != 0)
      GTEST_SKIP() << p << " is missing (tools/bootstrap.sh installs avahi-daemon, avahi-utils, dbus)";
  // The host's multicast leaves on the show network, as its default route would send it.
  must({"/usr/sbin/ip", "route", "add", "224.0.0.0/4", "dev", ShowNet::BRIDGE});
  // "foreign" announces _ssc but answers neither probe (it hears the ping and stays silent,
  // and has no HTTPS port).
  add_units({{"ssc", "10.10.1.51/24", {{"protocol", "v1"}, {"channels", Json::array({Json{{"name", "Announced"}}})}}},
             {"foreign", "10.10.1.52/24", {{"protocol", "v1"}}}},
            "sennheiser_ssc", Json::array({Json{{"at", 0}, {"unit", "foreign"}, {"kind", "silent"}}}));
  // The announcers run inside the units' namespaces, so the units must exist first. As locals they
  // are destroyed before the fixture tears down the units they refer to.
  Announcer real(*units_["ssc"], dir_, "em6000-51", "_ssc._udp", 45);
  Announcer chatter(*units_["foreign"], dir_, "gadget-52", "_ssc._udp", 45);
  // Both announcements must be established before the program starts; on failure the output of all
  // three helpers is printed.
  ASSERT_TRUE(real.ready()) << real.output();
  ASSERT_TRUE(chatter.ready()) << chatter.output();
  start_tessarine();

  ASSERT_TRUE(wait_for(
      40,
      [&](const Json& st) {
        return st["devices"].contains("10.10.1.51") && st["devices"]["10.10.1.51"].value("online", false);
      },
      "the announced receiver online"));
  EXPECT_EQ(status()["devices"]["10.10.1.51"]["channels"]["1"]["name"], "Announced");
  // The foreign host was asked (its simulator heard the ping) and got no card.
  const auto end = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < end && units_["foreign"]->sim_output().find("unanswered") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Without this check the test could pass for the wrong reason, as a host that was never probed
  // has no card either.
  ASSERT_NE(units_["foreign"]->sim_output().find("unanswered"), std::string::npos)
      << "the foreign host was never probed";
  std::this_thread::sleep_for(std::chrono::seconds(3));  // both probes of the foreign host are over
  const Json st = status();
  EXPECT_FALSE(st["devices"].contains("10.10.1.52"));
  Json senn;
  for (const auto& b : st["backends"])
    if (b.value("name", "") == "Sennheiser") senn = b;
  // senn stays null if no backend has that name, and this stops the test before its fields are
  // read.
  ASSERT_TRUE(senn.is_object()) << st["backends"].dump();
  // The silent host was announced too, so "found" must list only the receiver that answered.
  EXPECT_EQ(senn["found"], Json::array({"10.10.1.51"}));
  EXPECT_EQ(senn["configured"], true);
}

}  // namespace
}  // namespace tess::testing::net
