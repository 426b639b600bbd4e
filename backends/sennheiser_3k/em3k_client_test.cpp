/*
 * Checks the client in two ways. The first three tests call handle_datagram and commit_all
 * directly with made-up times, so no polling thread runs and the hold, offline and flood limits
 * can be crossed without waiting. Their input comes from a simulated unit, the frame helpers and
 * the request builder, and results are read back as JSON from get_status. The last test starts
 * polling against a simulated unit on loopback and waits for its answers.
 */
#include "backends/sennheiser_3k/em3k_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backends/sennheiser_3k/em3k_test_frames.h"
#include "platform/udp_socket.h"
#include "sim/scenario.h"
#include "sim/sennheiser_3k/em3k_module.h"
#include "sim/sennheiser_3k/em3k_unit.h"
#include "tests/support/loopback_net.h"

namespace tess::backends::sennheiser_3k {
namespace {

using Clock = std::chrono::steady_clock;

// Sweeping is off, so a test that polls asks only the addresses in ips and those already heard.
Em3kOptions no_sweep() {
  Em3kOptions o;
  o.sweep = false;
  o.net = testing::loopback_net("127.0.0.1");
  return o;
}

// Answers as a simulated unit makes them, so the client and the simulator agree on bytes.
sim::sennheiser_3k::Em3kUnit unit(const std::string& channels) {
  sim::UnitDef d;
  d.id = "u";
  d.family = "sennheiser_3k";
  d.where = "units[0]";
  d.def = Json::parse(R"({"ip": "10.0.0.9", "channels": )" + channels + "}");
  return sim::sennheiser_3k::Em3kUnit::from_def(d);
}

TEST(Em3kClient, TheTransmitterFollowsTheMeterStreamWithHold) {
  auto c = std::make_shared<Sennheiser3kClient>(no_sweep());
  auto u = unit(R"([{"name": "Lead", "frequency": 768.15}, {"name": "Spare", "frequency": 770.0}])");
  const double t = 1000;
  c->handle_datagram("10.0.0.9", u.config_answer(0), t - 1);
  // The larger of 40 and 56 counts and gives rf level 71; audio 27 of 150 gives 18.
  c->handle_datagram("10.0.0.9", meter_frame(5, 40, 56, 27, false, false), t);
  c->commit_all(t + 0.5);
  Json ch = c->get_status()["10.0.0.9"]["channels"]["1"];
  EXPECT_EQ(ch["name"], "Lead");
  EXPECT_EQ(ch["frequency"], "768.150 MHz");
  EXPECT_EQ(ch["tx"], true);
  EXPECT_EQ(ch["on_air"], true);
  EXPECT_EQ(ch["rf_level"], 71);
  EXPECT_EQ(ch["audio_level"], 18);
  EXPECT_EQ(ch["battery"], "N/A");
  EXPECT_EQ(ch["audio_raw"], true);
  // Raw rf 300 is the top of the scale, and the peak flag gives 100 although the audio value is
  // only 10. This open frame restarts the hold at t + 0.6.
  c->handle_datagram("10.0.0.9", meter_frame(5, 300, 2, 10, false, true), t + 0.6);
  ch = c->get_status()["10.0.0.9"]["channels"]["1"];
  EXPECT_EQ(ch["rf_level"], 100);
  EXPECT_EQ(ch["audio_level"], 100);
  // A muted frame a moment later: still on (hold), then off 1.5 s after the last open frame.
  c->handle_datagram("10.0.0.9", meter_frame(5, 1, 1, 0, true, false), t + 1.0);
  EXPECT_EQ(c->get_status()["10.0.0.9"]["channels"]["1"]["tx"], true);
  // 2.2 - 0.6 is 1.6 s since the last open frame, past the 1.5 s hold; the muted frame at t + 1.0
  // did not extend it.
  c->commit_all(t + 2.2);
  ch = c->get_status()["10.0.0.9"]["channels"]["1"];
  EXPECT_EQ(ch["tx"], false);
  EXPECT_EQ(ch["rf_level"], nullptr);
  EXPECT_EQ(ch["audio_level"], nullptr);
  // Channel 2 has only its configuration: present, never on.
  EXPECT_FALSE(c->get_status()["10.0.0.9"]["channels"].contains("2"));
  c->handle_datagram("10.0.0.9", u.config_answer(1), t + 2.3);
  ch = c->get_status()["10.0.0.9"]["channels"]["2"];
  EXPECT_EQ(ch["name"], "Spare");
  EXPECT_EQ(ch["tx"], false);
}

TEST(Em3kClient, SilenceTurnsTheUnitOfflineAndPurgeKeepsItAsked) {
  auto c = std::make_shared<Sennheiser3kClient>(no_sweep());
  auto u = unit(R"([{"name": "A"}])");
  c->handle_datagram("10.0.0.9", u.config_answer(0), 100);
  c->handle_datagram("10.0.0.9", meter_frame(5, 40, 56, 27, false, false), 100);
  // Last heard at 100, so 13 s of silence exceeds the 12 s limit.
  c->commit_all(113);
  const Json d = c->get_status()["10.0.0.9"];
  EXPECT_EQ(d["online"], false);
  EXPECT_EQ(d["channels"]["1"]["online"], false);
  EXPECT_EQ(d["channels"]["1"]["rf_level"], nullptr);
  EXPECT_EQ(d["channels"]["1"]["battery"], "N/A");
  EXPECT_EQ(c->purge_offline(), 1);
  EXPECT_TRUE(c->get_status().empty());
  // The raw fields stayed: the next answer brings the card back with its name.
  c->handle_datagram("10.0.0.9", answer_frame(4, TABLES_LEN), 120);
  // A tables answer carries no name, so "A" can only come from the kept raw state.
  EXPECT_EQ(c->get_status()["10.0.0.9"]["channels"]["1"]["name"], "A");
}

TEST(Em3kClient, OwnRequestsStrangersAndFloodsAreBounded) {
  Em3kOptions o = no_sweep();
  o.ips = {"10.9.0.1"};
  auto c = std::make_shared<Sennheiser3kClient>(o);
  for (const auto& r : _ASK(0x0A000001)) c->handle_datagram("10.0.0.20", r, 100);  // another controller's requests
  // A well-formed answer, dropped for its sender alone.
  c->handle_datagram("127.0.0.1", answer_frame(2, CONFIG_LEN), 100);               // our own address
  c->handle_datagram("10.0.0.21", "Name LAV 1\r", 100);
  EXPECT_TRUE(c->get_status().empty());
  // Multicast answers of 200 units at once: 64 are tracked, a known unit still gets in.
  for (int i = 1; i <= 200; ++i) c->handle_datagram("10.0.1." + std::to_string(i), answer_frame(7, CONFIG_LEN), 100);
  // Listed in ips and so known from the start: it passes the full cap, which makes 64 + 1 rows.
  c->handle_datagram("10.9.0.1", answer_frame(2, CONFIG_LEN), 100);
  const Json s = c->get_status();
  EXPECT_EQ(s.size(), 65u);
  EXPECT_TRUE(s.contains("10.9.0.1"));
  EXPECT_EQ((*c->status())["devices"], 65);
}

int free_udp_port() {
  // Port 0 lets the system choose; the probe is destroyed on return, so the caller can bind the
  // number itself.
  UdpSocket probe("127.0.0.1", 0);
  return probe.port();
}

TEST(Em3kWire, AConfiguredUnitAnswersTheSixRequests) {
  const int req = free_udp_port(), reply = free_udp_port(), group = free_udp_port();
  sim::Scenario s = sim::parse_scenario(R"({"name": "em3k", "units": [{"id": "rack", "family": "sennheiser_3k",
      "ip": "127.0.0.2", "port": )" + std::to_string(req) +
                                        R"(, "multicast": false,
      "channels": [{"name": "Lead", "frequency": 768.15, "af": 80}, {"name": "BV", "frequency": 770.2, "tx": false}]}]})");
  sim::sennheiser_3k::Em3kModule units({});
  for (const auto& u : s.units) units.add_unit(u);
  units.start();
  Em3kOptions o = no_sweep();
  o.ips = {"127.0.0.2"};
  o.req_port = req;
  o.reply_port = reply;
  o.mcast_port = group;
  o.poll_period = 0.5;
  auto c = std::make_shared<Sennheiser3kClient>(o);
  c->start_polling();
  ASSERT_TRUE(c->running());
  // Answers arrive on other threads, so the test looks again every 50 ms for up to 10 s and leaves
  // early once both channels are in and channel 1 is on.
  const auto end = Clock::now() + std::chrono::seconds(10);
  Json d;
  while (Clock::now() < end) {
    // Until the first answer this lookup gives null, which is_object turns away before the
    // channels are read.
    d = c->get_status()["127.0.0.2"];
    if (d.is_object() && d["channels"].size() == 2 && d["channels"]["1"].value("tx", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(d.is_object()) << c->get_status().dump();
  EXPECT_EQ(d["model"], "Sennheiser EM 3732-II");
  EXPECT_EQ(d["online"], true);
  EXPECT_EQ(d["channels"]["1"]["name"], "Lead");
  EXPECT_EQ(d["channels"]["1"]["frequency"], "768.150 MHz");
  EXPECT_EQ(d["channels"]["1"]["tx"], true);
  EXPECT_EQ(d["channels"]["2"]["name"], "BV");
  EXPECT_EQ(d["channels"]["2"]["tx"], false);
  c->stop_polling();
  units.stop();
}

}  // namespace
}  // namespace tess::backends::sennheiser_3k
