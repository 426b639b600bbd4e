/*
 * Tests the G3 client in three layers. The first feeds datagrams and poll rounds straight into the
 * client with hand-picked times, so no socket or waiting is involved. The second posts to the
 * calibration route and reads back its file in a temporary data folder. The third runs the
 * client's real threads against simulated units on loopback addresses. Calibration points and
 * peaks are shared by the whole process, so tests that depend on them reset them first.
 */
#include "backends/sennheiser_g3/g3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backends/sennheiser_g3/g3_cal.h"
#include "core/data_folder.h"
#include "core/settings_file.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "platform/udp_socket.h"
#include "sim/sennheiser_g3/g3_module.h"
#include "tests/support/loopback_net.h"
#include "tests/support/server_process.h"

namespace tess::backends::sennheiser_g3 {
namespace {

using Clock = std::chrono::steady_clock;

// Options for a client that sweeps nothing and takes its host addresses from the loopback test
// net. Port 0 suits the tests that open no socket.
G3Options configured(std::vector<std::string> ips, int port = 0) {
  G3Options o;
  o.port = port;
  o.ips = std::move(ips);
  o.sweep = false;
  o.net = testing::loopback_net();
  return o;
}

// A complete burst from a receiver; its frequency line is enough to register a sender at first
// contact.
const char* RECEIVER = "Name HH 2\rFrequency 500000 1 1\rRF 60 2 0\rAF 40 40 5\rBat 100\rMsg OK\r";

// Walks through what may create a unit: the host's own address, bare queries and a lone name must
// not, while a frequency answer must.
TEST(G3Client, OnlyHardBurstsRegisterAUnit) {
  auto c = std::make_shared<SennheiserG3Client>(configured({}));
  c->handle_datagram("127.0.0.1", RECEIVER, 100);            // our own address
  c->handle_datagram("10.0.0.5", "Name\rFrequency\r", 100);  // another instance's sweep
  c->handle_datagram("10.0.0.6", "Name LAV 1\r", 100);       // a lone name answer
  EXPECT_TRUE(c->get_status().empty());
  c->handle_datagram("10.0.0.6", "Frequency 542900 5 1\r", 101);
  const Json s = c->get_status();
  ASSERT_TRUE(s.contains("10.0.0.6")) << s.dump();
  const Json& d = s["10.0.0.6"];
  EXPECT_EQ(d["model"], "Sennheiser EM G3");
  EXPECT_EQ(d["device_id"], "Sennheiser G3");
  EXPECT_EQ(d["vendor"], "Sennheiser");
  EXPECT_EQ(d["online"], true);
  EXPECT_EQ(d["channels"]["1"]["name"], "LAV 1");  // the earlier name answer was kept
  EXPECT_EQ(d["channels"]["1"]["frequency"], "542.900 MHz");
  // Once accepted, a name answer alone is enough.
  c->handle_datagram("10.0.0.6", "Name LAV 9\r", 102);
  EXPECT_EQ(c->get_status()["10.0.0.6"]["channels"]["1"]["name"], "LAV 9");
}

// The unit is last heard at 100. The round at 105.9 is still within the default limit, and the one
// at 106.5 is past it.
TEST(G3Client, SilenceTurnsAUnitOfflineAndPurgeForgetsIt) {
  auto c = std::make_shared<SennheiserG3Client>(configured({}));
  c->handle_datagram("10.0.0.7", RECEIVER, 100);
  c->poll_round(1, 105.9);
  EXPECT_EQ(c->get_status()["10.0.0.7"]["online"], true);
  c->poll_round(2, 106.5);
  // Taken after the offline mark: the channel is still there, but its own online flag and both
  // levels have been cleared.
  Json ch = c->get_status()["10.0.0.7"]["channels"]["1"];
  EXPECT_EQ(c->get_status()["10.0.0.7"]["online"], false);
  EXPECT_EQ(ch["online"], false);
  EXPECT_EQ(ch["rf_level"], 0);
  EXPECT_EQ(ch["audio_level"], 0);
  EXPECT_EQ(c->purge_offline(), 1);
  EXPECT_TRUE(c->get_status().empty());
  // The working record went with it: a lone name is a first burst again.
  c->handle_datagram("10.0.0.7", "Name X\r", 107);
  EXPECT_TRUE(c->get_status().empty());
}

// Each of the 200 senders offers a burst good enough to register, so it is the limit of 4 working
// records that stops the fifth and later ones.
TEST(G3Client, StraySendersAreBounded) {
  G3Options o = configured({"10.1.0.1"});
  o.max_unknown = 4;
  auto c = std::make_shared<SennheiserG3Client>(o);
  for (int i = 1; i <= 200; ++i) c->handle_datagram("10.0.1." + std::to_string(i), RECEIVER, 100);
  EXPECT_EQ(c->get_status().size(), 4u);
  c->handle_datagram("10.1.0.1", RECEIVER, 100);  // a configured unit still gets in
  EXPECT_TRUE(c->get_status().contains("10.1.0.1"));
}

TEST(G3Client, OversizedAndBinaryDatagramsAreHarmless) {
  auto c = std::make_shared<SennheiserG3Client>(configured({}));
  // Far longer than a datagram may be; handle_datagram cuts it to G3_DATAGRAM_MAX before folding.
  std::string big(100000, 'A');
  big.replace(0, 4, "RF 9");
  c->handle_datagram("10.0.0.8", big, 100);
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 37));
  c->handle_datagram("10.0.0.9", "Name \xff\xfe\x01\r" + binary, 100);
  // The JSON library's dump() throws on text that is not valid UTF-8, so this shows that the raw
  // bytes of the name did not reach the record as they came.
  EXPECT_NO_THROW(c->get_status().dump());
}

// Peaks come from the first unit alone: 77 and 91 stand although the second reports a louder 120,
// because its RF_Mute message keeps it out.
TEST(G3Client, HealthEntryCarriesPeaksAndPoints) {
  reset_cal_for_tests();
  auto c = std::make_shared<SennheiserG3Client>(configured({}));
  c->handle_datagram("10.0.0.10", "RF 77 2 0\rAF 91 91 0\rMsg OK\r", 100);
  c->handle_datagram("10.0.0.11", "RF 50 2 0\rAF 120 120 0\rMsg RF_Mute\r", 100);  // no transmitter: no peak
  const Json h = *c->status();
  EXPECT_EQ(h["name"], "SennheiserG3");
  EXPECT_EQ(h["devices"], 2);
  EXPECT_EQ(h["peaks"], Json({{"rf", 77}, {"af", 91}}));
  EXPECT_EQ(h["cal"], Json({{"rf_max", 116.0}, {"af_max", 140.0}}));
  reset_cal_for_tests();
}

// Covers unset, good and unusable values. Ports 0 and 70000 are out of range, and atoi turns "x"
// into 0, so all of these keep the defaults.
TEST(G3Client, OptionsFromTheEnvironment) {
  struct Case {
    const char *ips, *port, *push;
    std::vector<std::string> want_ips;
    bool sweep;
    int want_port, want_push;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {}, true, 53212, 40},
      {" 10.0.0.5 , ,10.0.0.6", "53300", "20", {"10.0.0.5", "10.0.0.6"}, false, 53300, 20},
      {"receiver.local, 10.0.0.999", "0", "-3", {}, false, 53212, 40},  // a list of nothing usable still stops the
                                                                        // sweep
      {"", "70000", "x", {}, true, 53212, 40},
  };
  for (const auto& c : cases) {
    // A null entry removes the variable, so nothing carries over from the case before.
    for (auto [name, v] : {std::pair{"SENNHEISER_G3_IPS", c.ips}, {"SENN_G3_PORT", c.port}, {"SENN_G3_PUSH", c.push}})
      v ? ::setenv(name, v, 1) : ::unsetenv(name);
    const G3Options o = g3_options_from_env();
    EXPECT_EQ(o.ips, c.want_ips) << (c.ips ? c.ips : "unset");
    EXPECT_EQ(o.sweep, c.sweep) << (c.ips ? c.ips : "unset");
    EXPECT_EQ(o.port, c.want_port);
    EXPECT_EQ(o.push_interval, c.want_push);
  }
  for (const char* name : {"SENNHEISER_G3_IPS", "SENN_G3_PORT", "SENN_G3_PUSH"}) ::unsetenv(name);
}

// ------------------------------------------------------------------- calibration route

class G3CalRoute : public ::testing::Test {
 protected:
  // Each test gets its own data folder, so no saved points carry over, and starts from the default
  // points with both peaks at 0.
  void SetUp() override {
    core::set_data_dir(dir_.path);
    reset_cal_for_tests();
    register_g3_routes(routes_);
  }
  void TearDown() override { reset_cal_for_tests(); }
  // Sends one request through the registered handler. A rejected value also answers with code 200;
  // the failure is told by "ok" being 0 in the body.
  Json post(const std::string& query) {
    http::FakeRequest r("POST", "/g3/calibrate?" + query);
    (*routes_.find_post("/g3/calibrate"))(r);
    EXPECT_EQ(r.code, 200);
    return r.json();
  }
  testing::TempDir dir_;
  http::RouteTable routes_;
};

// With both peaks at 0 the request brings no point, so the saved 90 comes into force. The audio
// point stays at its default of 140, and the file keeps null for it: a default is not written out
// as if it had been set.
TEST_F(G3CalRoute, PeaksBeforeAnyTransmitterKeepTheSavedPoints) {
  std::ofstream(dir_.path / "g3_cal.json") << R"({"rf_max": 90, "af_max": null})";
  const Json got = post("use_peaks=1");
  EXPECT_EQ(got["ok"], 1);
  EXPECT_EQ(got["cal"], Json({{"rf_max", 90}, {"af_max", 140}}));
  EXPECT_EQ(got["peaks"], Json({{"rf", 0}, {"af", 0}}));
  EXPECT_EQ(*settings::load("g3_cal.json"), Json::parse(R"({"rf_max": 90, "af_max": null})"));
}

TEST_F(G3CalRoute, PeaksAndNumbersBecomeThePointsAndPersist) {
  // Just the radio peak is raised, so use_peaks must set rf_max to 64 and leave af_max alone.
  raise_peaks(G3Peaks{64, 0});
  Json got = post("use_peaks=1");
  EXPECT_EQ(got["cal"], Json({{"rf_max", 64}, {"af_max", 140}}));
  // An empty rf_max counts as not given, so the 64 saved by the request before is merged with the
  // new 70.5.
  got = post("af_max=70.5&rf_max=");
  EXPECT_EQ(got["cal"], Json({{"rf_max", 64}, {"af_max", 70.5}}));
  EXPECT_EQ(*settings::load("g3_cal.json"), Json::parse(R"({"rf_max": 64, "af_max": 70.5})"));
  // The next run starts from the file.
  reset_cal_for_tests();
  // The reset has put the defaults back, so the values checked below can have come from the file
  // alone.
  apply_g3_cal();
  EXPECT_EQ(current_cal().rf_max, 64);
  EXPECT_EQ(current_cal().af_max, 70.5);
}

// strtod accepts "nan" and "inf", so the finite check has to reject them; "abc" has no number,
// "12x" has text left over and -5 is below 0. The 80 set first must survive all five, in force and
// in the file.
TEST_F(G3CalRoute, BadNumbersChangeNothing) {
  post("rf_max=80");
  for (const char* q : {"rf_max=abc", "af_max=12x", "rf_max=-5", "af_max=nan", "rf_max=inf"}) {
    const Json got = post(q);
    EXPECT_EQ(got["ok"], 0) << q;
    EXPECT_FALSE(got.value("error", "").empty()) << q;
    EXPECT_LE(got.value("error", "").size(), 120u);
  }
  EXPECT_EQ(current_cal().rf_max, 80);
  EXPECT_EQ(*settings::load("g3_cal.json"), Json::parse(R"({"rf_max": 80, "af_max": null})"));
}

// Each point stands or falls by itself: a 0 for rf_max does not cost af_max its 12. The string
// "90" is not a number, and an array is not an object, so neither sets a point.
TEST(G3CalFile, MissingBadOrZeroPointsAreNotSet) {
  testing::TempDir dir;
  core::set_data_dir(dir.path);
  const std::pair<const char*, SavedCal> cases[] = {
      {nullptr, {}},
      {"not json", {}},
      {R"({"rf_max": 0, "af_max": 12})", {std::nullopt, 12.0}},
      {R"({"rf_max": "90", "af_max": null})", {}},
      {R"([1, 2])", {}},
  };
  for (const auto& [text, want] : cases) {
    // Removed before each case, so that the null entry really tests a missing file.
    std::filesystem::remove(dir.path / "g3_cal.json");
    if (text) std::ofstream(dir.path / "g3_cal.json") << text;
    const SavedCal got = load_g3_cal();
    EXPECT_EQ(got.rf_max, want.rf_max) << (text ? text : "missing");
    EXPECT_EQ(got.af_max, want.af_max) << (text ? text : "missing");
  }
}

// ------------------------------------------------------------------- on the wire

int free_udp_port() {
  // Port 0 lets the system pick a free port; the probe gives it up on return, and the test can
  // then bind it.
  UdpSocket probe("127.0.0.1", 0);
  return probe.port();
}

// Polls every 50 ms. The last call after the deadline catches a condition that came true during
// the final sleep, and means pred runs at least once even with a zero wait.
bool wait_until(double seconds, const std::function<bool()>& pred) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Client and units share one port number, as the client binds the same port it sends to; the
// separate loopback addresses keep them apart.
TEST(G3Wire, ConfiguredUnitsStreamAfterThePushRequestAndGoOfflineWhenSilent) {
  const int port = free_udp_port();
  sim::Scenario s = sim::parse_scenario(R"({"name": "g3", "units": [
      {"id": "em", "family": "sennheiser_g3", "model": "EM 300 G3", "ip": "127.0.0.2", "port": )" +
                                        std::to_string(port) + R"(, "name": "Vox 1", "frequency": 518.2, "rf": 80},
      {"id": "iem", "family": "sennheiser_g3", "model": "SR 300 IEM G3", "ip": "127.0.0.3", "port": )" +
                                        std::to_string(port) + R"(, "name": "Mon 1", "frequency": 486.05}]})");
  sim::sennheiser_g3::G3Module units({});
  for (const auto& u : s.units) units.add_unit(u);
  units.start();

  G3Options o = configured({"127.0.0.2", "127.0.0.3"}, port);
  // Shortened to keep the test quick: push requests go out every 0.25 s, and 1.5 s of silence,
  // about six rounds, counts as offline.
  o.offline_after = 1.5;
  o.poll_period = 0.25;
  auto c = std::make_shared<SennheiserG3Client>(o);
  c->start_polling();
  ASSERT_TRUE(c->running());
  auto ch = [&](const char* ip) { return c->get_status()[ip]["channels"]["1"]; };
  EXPECT_TRUE(wait_until(10, [&] {
    const Json st = c->get_status();
    // The contains checks come first because ch() gives null for a unit not yet in the table, and
    // value() throws on null.
    return st.contains("127.0.0.2") && st.contains("127.0.0.3") && ch("127.0.0.2").value("tx", false) &&
           ch("127.0.0.2").value("name", "") == "Vox 1" && ch("127.0.0.3").value("name", "") == "Mon 1";
  })) << c->get_status().dump();
  EXPECT_EQ(ch("127.0.0.2")["frequency"], "518.200 MHz");
  EXPECT_EQ(ch("127.0.0.2")["battery"], 5);
  EXPECT_EQ(c->get_status()["127.0.0.3"]["model"], "Sennheiser SR G3 IEM");

  sim::Event silent;
  silent.unit = "em";
  silent.kind = "silent";
  silent.args = Json{{"duration", 0}};
  units.apply(silent);
  EXPECT_TRUE(wait_until(10, [&] { return c->get_status()["127.0.0.2"].value("online", true) == false; }));
  // The other unit kept streaming, so silence is judged unit by unit.
  EXPECT_EQ(c->get_status()["127.0.0.3"]["online"], true);
  c->stop_polling();
  units.stop();
}

// A write the unit takes reads back, one it refuses is told by its "Invalid command", and one
// it ignores stays unanswered; neither of the others counts as refused.
TEST(G3Wire, ARefusedFrequencyWriteIsToldFromOneTakenOrIgnored) {
  const int port = free_udp_port();
  std::string units_json;
  const char* modes[] = {"accept", "refuse", "ignore"};
  for (int i = 0; i < 3; ++i)
    units_json += std::string(i ? "," : "") + R"({"id": "u)" + std::to_string(i) +
                  R"(", "family": "sennheiser_g3", "model": "EM 300 G3", "ip": "127.0.0.)" + std::to_string(i + 2) +
                  R"(", "port": )" + std::to_string(port) + R"(, "frequency": 518.2, "freq_writes": ")" + modes[i] +
                  R"("})";
  sim::Scenario s = sim::parse_scenario(R"({"name": "g3", "units": [)" + units_json + "]}");
  sim::sennheiser_g3::G3Module units({});
  for (const auto& u : s.units) units.add_unit(u);
  units.start();
  G3Options o = configured({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, port);
  o.poll_period = 0.25;
  auto c = std::make_shared<SennheiserG3Client>(o);
  c->start_polling();
  // Gives "" while the unit has no channel yet, so it can be used in wait_until from the start.
  auto freq = [&](const char* ip) {
    const Json ch = c->get_status()[ip]["channels"]["1"];
    return ch.is_object() ? ch.value("frequency", "") : "";
  };
  ASSERT_TRUE(wait_until(10, [&] {
    return freq("127.0.0.2") == "518.200 MHz" && freq("127.0.0.3") == "518.200 MHz" &&
           freq("127.0.0.4") == "518.200 MHz";
  })) << c->get_status().dump();
  // Before any write, and on a channel the unit does not have, nothing is refused.
  EXPECT_EQ(c->frequency_refused("127.0.0.3", 1), std::nullopt);
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    EXPECT_EQ(c->set_frequency(ip, 1, 519500000), Backend::FreqWrite::sent) << ip;
  EXPECT_TRUE(wait_until(10, [&] { return c->frequency_refused("127.0.0.3", 1).has_value(); }));
  // sent proves nothing about the unit, so the new value must be read back. The poll asks for the
  // frequency every tenth round, about every 2.5 s here, well within the 10 s.
  EXPECT_TRUE(wait_until(10, [&] { return freq("127.0.0.2") == "519.500 MHz"; }));
  // Two more poll rounds of the ignoring unit: its answers to the poll are no refusal.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The unit that took the write and the one that ignored it both stay unrefused, and so does
  // channel 2 of the refusing one, since a unit has just channel 1.
  EXPECT_EQ(c->frequency_refused("127.0.0.2", 1), std::nullopt);
  EXPECT_EQ(c->frequency_refused("127.0.0.4", 1), std::nullopt);
  EXPECT_EQ(c->frequency_refused("127.0.0.3", 2), std::nullopt);
  EXPECT_EQ(freq("127.0.0.3"), "518.200 MHz");
  EXPECT_EQ(freq("127.0.0.4"), "518.200 MHz");
  // A new write clears the old refusal until the unit answers again.
  EXPECT_EQ(c->set_frequency("127.0.0.3", 1, 520000000), Backend::FreqWrite::sent);
  EXPECT_EQ(c->frequency_refused("127.0.0.3", 1), std::nullopt);
  EXPECT_TRUE(wait_until(10, [&] { return c->frequency_refused("127.0.0.3", 1).has_value(); }));
  c->stop_polling();
  units.stop();
}

// Start-up must fail quietly when the port is taken: no exception, and running() stays false.
TEST(G3Wire, APortHeldByAnotherProgramLeavesTheBackendStopped) {
  // A program that binds without address reuse holds the port against us.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The system picks the port, and getsockname then tells which one to hand to the client, so the
  // clash does not hang on a fixed number.
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto c = std::make_shared<SennheiserG3Client>(configured({}, ntohs(sa.sin_port)));
  c->start_polling();
  EXPECT_FALSE(c->running());
  ::close(fd);
}

}  // namespace
}  // namespace tess::backends::sennheiser_g3
