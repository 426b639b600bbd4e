/*
 * Checks Desk without sockets by passing it request bytes and comparing the replies byte for byte.
 * OSC requests and expected answers are both built with osc_message(), so these tests cover the
 * desk's choice of answer and not the OSC encoding itself. State carries over between the calls of
 * a test, so their order matters.
 */
#include "sim/console/desk.h"

#include <gtest/gtest.h>

#include "sim/scenario.h"

namespace tess::sim::console {
namespace {

using namespace std::string_literals;

// The second argument is the place named in ScenarioError messages.
Desk desk(const char* json) {
  return Desk(Json::parse(json), "units[0]");
}

TEST(SimDesk, X32AnswersIdentityAndScene) {
  Desk d = desk(R"({"kind": "x32", "ip": "10.0.0.9", "name": "FOH", "scene": 4, "titles": {"9": "Act 2"}})");
  EXPECT_EQ(d.on_datagram(10023, osc_message("/xinfo")),
            std::vector<std::string>{osc_message("/xinfo", {"10.0.0.9", "FOH", "X32", "1.0"})});
  EXPECT_EQ(d.on_datagram(10023, osc_message("/-show/prepos/current")),
            std::vector<std::string>{osc_message("/-show/prepos/current", {4})});
  EXPECT_EQ(d.on_datagram(10023, osc_message("/-show/showfile/scene/009/name")),
            std::vector<std::string>{osc_message("/-show/showfile/scene/009/name", {"Act 2"})});
  // The notice after a change has the same form as the answer to a scene query.
  EXPECT_EQ(d.change_scene(Json{{"index", 7}}), osc_message("/-show/prepos/current", {7}));
  // No leading slash, so this is not taken as OSC and gets silence.
  EXPECT_TRUE(d.on_datagram(10023, "junk").empty());
}

TEST(SimDesk, StripColoursAreReadWrittenAndLogged) {
  Desk x32 = desk(R"({"kind": "x32", "ip": "10.0.0.9"})");
  // 7 is the colour of an X32 channel that was never written.
  EXPECT_EQ(x32.on_datagram(10023, osc_message("/ch/05/config/color")),
            std::vector<std::string>{osc_message("/ch/05/config/color", {7})});
  EXPECT_TRUE(x32.on_datagram(10023, osc_message("/ch/05/config/color", {9})).empty());
  EXPECT_EQ(x32.on_datagram(10023, osc_message("/ch/05/config/color")),
            std::vector<std::string>{osc_message("/ch/05/config/color", {9})});
  // In turn: one digit where X32 needs two, a channel above 32, no number, and the WING form of
  // the address.
  for (const char* bad : {"/ch/5/config/color", "/ch/33/config/color", "/ch/xx/config/color", "/ch/05/col"})
    EXPECT_TRUE(x32.on_datagram(10023, osc_message(bad)).empty()) << bad;
  Desk wing = desk(R"({"kind": "wing", "ip": "10.0.0.7"})");
  EXPECT_TRUE(wing.on_datagram(2223, osc_message("/ch/40/col", {3})).empty());
  EXPECT_EQ(wing.on_datagram(2223, osc_message("/ch/40/col")),
            std::vector<std::string>{osc_message("/ch/40/col", {3})});
  // Only the one write is logged; reads and rejected addresses leave no entry.
  EXPECT_EQ(x32.color_writes(), (std::vector<std::pair<int, int>>{{5, 9}}));
  EXPECT_EQ(wing.strip_colors(), (std::map<int, int>{{40, 3}}));
}

TEST(SimDesk, WingYamahaAndAllenHeath) {
  Desk wing = desk(R"({"kind": "wing", "ip": "10.0.0.7", "name": "Mon WING"})");
  const auto w = wing.on_datagram(2222, "WING?");
  ASSERT_EQ(w.size(), 1u);
  // Only the start is compared, because the digits after S come from std::hash, whose values
  // differ between standard libraries.
  EXPECT_EQ(w[0].rfind("WING,10.0.0.7,Mon WING,ngc-full,S", 0), 0u);

  Desk tf = desk(R"({"kind": "yamaha", "ip": "10.0.0.5", "name": "FOH TF", "scene": 3, "bank": "b"})");
  std::string buf;
  // The input ends in the middle of a command. "sscu" gets no answer yet and stays in buf, where
  // the next call completes it. Bank b is active, so scene_a reports 0.
  EXPECT_EQ(tf.on_tcp(buf, "devinfo productname\ndevinfo devicename\nsscurrent_ex scene_a\nsscu"),
            "OK devinfo productname \"TF5\"\nOK devinfo devicename \"FOH TF\"\nOK sscurrent_ex scene_a 0\n");
  EXPECT_EQ(tf.on_tcp(buf, "rrent_ex scene_b\n"), "OK sscurrent_ex scene_b 3\n");
  EXPECT_EQ(tf.change_scene(Json{{"index", 5}, {"bank", "a"}}), "NOTIFY sscurrent_ex scene_a 5\n");

  Desk dlive = desk(R"({"kind": "ah", "ip": "10.0.0.4", "scene": 1})");
  const std::string header("\xF0\x00\x00\x1A\x50\x10\x01\x00", 8);
  // Ten bytes are compared: the eight of the header and the first two that follow it.
  EXPECT_EQ(dlive.on_tcp(buf, header + "\x00\x01\x00\xF7"s).substr(0, 10), header + "\x00\x02"s);
  EXPECT_EQ(dlive.change_scene(Json{{"index", 262}}), "\xB0\x00\x02\xC0\x05"s);
  EXPECT_TRUE(dlive.udp_ports().empty());
  Desk sq = desk(R"({"kind": "ah", "ip": "10.0.0.3", "model": "SQ-5"})");
  // The s suffix keeps the final NUL, which is part of the reply.
  EXPECT_EQ(sq.on_datagram(51320, "SQ Find"), std::vector<std::string>{"SQ-5\0"s});
  EXPECT_EQ(sq.on_tcp(buf, "\xB0\x63\x00\xB0\x62\x00\xB0\x60\x7F"s).substr(0, 8), "\xB0\x63\x00\xB0\x62\x00\xB0\x06"s);
  // An unknown kind and an unknown key are both refused on construction.
  EXPECT_THROW(desk(R"({"kind": "mackie", "ip": "10.0.0.2"})"), ScenarioError);
  EXPECT_THROW(desk(R"({"kind": "x32", "ip": "10.0.0.2", "colour": 1})"), ScenarioError);
}

}  // namespace
}  // namespace tess::sim::console
