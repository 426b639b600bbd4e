/*
 * Checks the SSC helpers on literal text and bytes, without a receiver or a network. JSON goes in,
 * and the tests look at the channel records, request lines and parsed values that come out. Within
 * a test the same channel map is often passed to several calls, so later expectations build on
 * what earlier calls left. The v1 tests give the time by hand as the last argument, which makes
 * the falling audio meter repeatable.
 */
#include "backends/sennheiser_ssc/ssc_protocol.h"

#include <gtest/gtest.h>

namespace tess::backends::sennheiser_ssc {
namespace {

// Receive values sit under m.rx1 and transmitter values under mates.tx1; both fold into channel 1.
const char* LEAD_VOX =
    R"({"m":{"rx1":{"name":"Lead Vox","freq":512345,"rf_level":-60,"rf_quality":92,"af_peak":-12,"mute":false,"warnings":[]}},"mates":{"tx1":{"bat_gauge":80,"bat_lifetime":240,"bat_type":"BA 61"}}})";

TEST(SscV1, FoldsOneChannelTree) {
  SscChannels chans;
  apply_ssc_state(chans, Json::parse(LEAD_VOX), 2, 100.0);
  ASSERT_EQ(chans.size(), 2u);
  // Levels are rescaled to 0 to 100: -60 dBm is 2 * (-60 + 100) = 80, and an audio peak of -12 is
  // 100 - 2 * 12 = 76. The frequency comes in kHz, so 512345 reads 512.345 MHz.
  const Json& c = chans[1].rec;
  EXPECT_EQ(c["name"], "Lead Vox");
  EXPECT_EQ(c["frequency"], "512.345 MHz");
  EXPECT_EQ(c["rf_dbm"], -60);
  EXPECT_EQ(c["rf_level"], 80);
  EXPECT_EQ(c["q_level"], 92);
  EXPECT_EQ(c["audio_level"], 76);
  EXPECT_EQ(c["on_air"], true);
  EXPECT_EQ(c["battery"], 4);
  EXPECT_EQ(c["battery_runtime"], 240);
  EXPECT_EQ(c["battery_type"], "BA 61");
  EXPECT_FALSE(c.contains("warnings")) << "an empty warnings value is left out";
  EXPECT_EQ(c["online"], true);
  EXPECT_EQ(chans[2].rec["online"], false) << "channel 2 had nothing in the tree";
  EXPECT_EQ(chans[2].rec["name"], "Ch 2");

  Json muted = Json::parse(LEAD_VOX);
  muted["m"]["rx1"]["mute"] = true;
  apply_ssc_state(chans, muted, 2, 100.5);
  EXPECT_EQ(chans[1].rec["on_air"], false);
}

TEST(SscV1, EmptyTreeGivesOfflineChannelsAndOnlyLifeSignsSetOnline) {
  SscChannels chans;
  apply_ssc_state(chans, Json::object(), 2, 0);
  ASSERT_EQ(chans.size(), 2u);
  for (auto& [n, c] : chans) EXPECT_EQ(c.rec["online"], false) << n;
  // The battery type and the warnings are no sign of life.
  apply_ssc_state(chans, Json::parse(R"({"m":{"rx1":{"warnings":["rf_low"]}},"mates":{"tx1":{"bat_type":"BA 70"}}})"),
                  2, 1);
  EXPECT_EQ(chans[1].rec["online"], false);
  EXPECT_EQ(chans[1].rec["warnings"], Json::parse(R"(["rf_low"])"));
  // Quality alone fills the RF meter too.
  apply_ssc_state(chans, Json::parse(R"({"m":{"rx2":{"rf_quality":140}}})"), 2, 2);
  EXPECT_EQ(chans[2].rec["q_level"], 100);
  EXPECT_EQ(chans[2].rec["rf_level"], 100);
  EXPECT_EQ(chans[2].rec["online"], true);
}

TEST(SscV1, WrongTypesAndRangesAreIgnored) {
  SscChannels chans;
  apply_ssc_state(chans, Json::parse(R"({"m":{"rx1":{"name":"","freq":-5,"rf_level":"-60","mute":"yes","af_peak":true}},
                                  "mates":{"tx1":{"bat_gauge":"80","bat_lifetime":70000}}})"),
                  1, 0);
  // A rejected field keeps its placeholder or stays absent; nothing is converted, so the text
  // "-60" is no level. Rejected values are no sign of life either, which keeps the channel
  // offline.
  const Json& c = chans[1].rec;
  EXPECT_EQ(c["name"], "Ch 1");
  EXPECT_EQ(c["frequency"], "---.--- MHz");
  EXPECT_EQ(c["rf_level"], 0);
  EXPECT_EQ(c["battery"], "N/A");
  EXPECT_FALSE(c.contains("on_air"));
  EXPECT_FALSE(c.contains("battery_runtime"));
  EXPECT_EQ(c["online"], false);
}

TEST(SscV1, AudioPeakHoldFallsBackSlowly) {
  SscChannels chans;
  apply_ssc_state(chans, Json::parse(R"({"m":{"rx1":{"af_peak":0}}})"), 1, 10.0);
  EXPECT_EQ(chans[1].rec["audio_level"], 100);
  apply_ssc_state(chans, Json::parse(R"({"m":{"rx1":{"af_peak":-50}}})"), 1, 10.5);
  // Half a second takes 32.5 off 100, and the remaining 67.5 shows as 67.
  EXPECT_EQ(chans[1].rec["audio_level"], 67) << "65 points a second";
  // Another 1.5 s would take off 97.5, past zero, so the meter rests at the new value, which is 0
  // for -50.
  apply_ssc_state(chans, Json::parse(R"({"m":{"rx1":{"af_peak":-50}}})"), 1, 12.0);
  EXPECT_EQ(chans[1].rec["audio_level"], 0);
}

TEST(SscScales, RfAudioAndBattery) {
  // Linear from -100 dBm to -50 dBm and clamped outside: -62 gives 2 * 38 = 76.
  struct {
    double dbm;
    int level;
  } rf[] = {{-100, 0}, {-50, 100}, {-75, 50}, {-120, 0}, {-20, 100}, {-62, 76}};
  for (auto c : rf) EXPECT_EQ(rf_level_from_dbm(c.dbm), c.level) << c.dbm;
  // One bar is 20 points of gauge, and halves go to the even count: 50 is 2.5 bars and gives 2,
  // while 70 is 3.5 and gives 4.
  struct {
    double gauge;
    int bars;
  } batt[] = {{50, 2}, {70, 4}, {30, 2}, {10, 0}, {90, 4}, {100, 5}, {140, 5}, {-10, 0}};
  for (auto c : batt) EXPECT_EQ(battery_bars(c.gauge), c.bars) << c.gauge;
  EXPECT_EQ(audio_from_dbfs(-18), 64);
  EXPECT_EQ(audio_from_dbfs(-60), 0);
}

TEST(SscV1, MessagesAreJsonLines) {
  EXPECT_EQ(v1_ping(), "{\"osc\":{\"ping\":null}}\r\n");
  EXPECT_EQ(v1_subscribe(), "{\"osc\":{\"state\":{\"subscribe\":[{\"#\":{\"min\":100,\"max\":1000}}]}}}\r\n");
  EXPECT_EQ(v1_identify(2), "{\"m\":{\"rx2\":{\"identify\":true}}}\r\n");
  const Json poll = Json::parse(v1_poll_request(2));
  EXPECT_EQ(poll["m"]["rx2"].size(), 7u);
  EXPECT_TRUE(poll["m"]["rx1"]["rf_quality"].is_null());
  EXPECT_TRUE(poll["mates"]["tx2"].contains("bat_state"));
}

TEST(SscV1, AnswersAreParsedDefensively) {
  // A blank answer gives an empty object, while cut-off JSON gives no value at all.
  EXPECT_EQ(*parse_answer(""), Json::object());
  EXPECT_EQ(*parse_answer(" \r\n"), Json::object());
  EXPECT_FALSE(parse_answer("{\"m\":"));
  // Bytes that are not valid UTF-8 are dropped. The literal is split because B is a hex digit and
  // would otherwise join the escape before it.
  EXPECT_EQ((*parse_answer("{\"m\":{\"rx1\":{\"name\":\"A\xff\xfe"
                           "B\"}}}"))["m"]["rx1"]["name"],
            "AB");
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_FALSE(parse_answer(deep));
  EXPECT_TRUE(json_depth_ok("{\"a\":\"[[[[[[\"}", 2)) << "brackets inside strings do not count";
  EXPECT_FALSE(json_depth_ok("[[[", 2));
}

TEST(SscV2, ResourcesFillTheCard) {
  Json card = new_v2_card();
  apply_v2_channel(card, Json::parse(R"({"name":"Vox 1","mute":false})"));
  const Json level = Json::parse(R"({"value":-18.0})"), strength = Json::parse(R"({"value":-62})"),
             quality = Json::parse(R"({"value":88})");
  apply_v2_meters(card, &level, &strength, &quality);
  apply_v2_battery(card, Json::parse(R"({"gauge":80,"lifetime":240})"));
  apply_v2_rf(card, Json::parse(R"({"frequency":542900})"));
  EXPECT_EQ(card["name"], "Vox 1");
  EXPECT_EQ(card["on_air"], true);
  EXPECT_EQ(card["audio_level"], 64);
  EXPECT_EQ(card["rf_dbm"], -62);
  EXPECT_EQ(card["rf_level"], 76);
  EXPECT_EQ(card["q_level"], 88);
  EXPECT_EQ(card["battery"], 4);
  EXPECT_EQ(card["battery_runtime"], 240);
  EXPECT_EQ(card["frequency"], "542.900 MHz");
}

TEST(SscV2, MuteVariantsAndNumbers) {
  // Text is trimmed and compared without case, and on_air is the inverse of the mute state. A
  // value that is neither a boolean nor a known word leaves on_air out, and a null mute is not
  // passed over in favour of muted.
  struct {
    const char* res;
    std::optional<bool> on_air;
  } cases[] = {{R"({"muted":"on"})", false},
               {R"({"audioMute":"false"})", true},
               {R"({"mute":" YES "})", false},
               {R"({"mute":true})", false},
               {R"({"name":"x"})", std::nullopt},
               {R"({"mute":3})", std::nullopt},
               {R"({"mute":null,"muted":true})", std::nullopt}};
  for (const auto& c : cases) {
    Json card = new_v2_card();
    apply_v2_channel(card, Json::parse(c.res));
    if (c.on_air)
      EXPECT_EQ(card["on_air"], *c.on_air) << c.res;
    else
      EXPECT_FALSE(card.contains("on_air")) << c.res;
  }
  EXPECT_EQ(v2_number(Json(-3.5)), -3.5);
  // true is not a number, so the search goes on from level to gauge.
  EXPECT_EQ(v2_number(Json::parse(R"({"level":true,"gauge":40})")), 40);
  EXPECT_FALSE(v2_number(Json(true)));
  EXPECT_FALSE(v2_number(Json::parse(R"({"value":"5"})")));
  EXPECT_EQ(read_v2_identity(Json::parse(R"({"productName":"EW-DX EM 2","serial":"123"})")).model, "EW-DX EM 2");
}

TEST(SscMdns, QueryBytesAndAnswerTest) {
  const std::string q = mdns_query("_ssc-https._tcp");
  EXPECT_EQ(q.substr(0, 12), std::string("\0\0\0\0\0\x01\0\0\0\0\0\0", 12));
  EXPECT_EQ(q.substr(q.size() - 4), std::string("\x00\x0c\x80\x01", 4));
  // Each label carries its length in front, and a zero ends the name: 11 + 5 + 6 + 1 = 23 bytes.
  // The length is passed because the literal contains a zero byte.
  EXPECT_NE(q.find(std::string("\x0a_ssc-https\x04_tcp\x05local\x00", 23)), std::string::npos);
  EXPECT_FALSE(is_ssc_answer(q)) << "the query itself";
  std::string answer = q;
  // In a DNS header the top bit of the third byte marks a response, so the same bytes now count as
  // an answer.
  answer[2] = '\x84';
  EXPECT_TRUE(is_ssc_answer(answer));
  std::string cast = mdns_query("_googlecast._tcp");
  cast[2] = '\x84';
  EXPECT_FALSE(is_ssc_answer(cast));
  EXPECT_FALSE(is_ssc_answer(std::string("\0\0\x84\0_ssc", 9))) << "not longer than the header";
}

TEST(SscText, CleanTextCutsAtACharacter) {
  EXPECT_EQ(clean_text("a\x01"
                       "b\x7f"
                       "c"),
            "abc");
  const std::string long_name = std::string(63, 'x') + "\xc3\xa9";  // 65 bytes, the last character two
  // The two-byte character does not fit whole, so both its bytes go and no broken UTF-8 is left.
  EXPECT_EQ(clean_text(long_name), std::string(63, 'x'));
}

}  // namespace
}  // namespace tess::backends::sennheiser_ssc
