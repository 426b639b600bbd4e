/*
 * Checks the protocol and model functions by feeding message texts to fresh units and comparing
 * the resulting records as JSON. A unit is built with a chosen model, handle_message changes it,
 * and one channel is read back through SHURE_FIELDS, so N/A and null are told apart as well as the
 * numbers. Times are passed in by hand, which makes the peak-hold results repeatable. Further
 * tests drive parse_stream with split and oversized input, and compare command texts, model
 * classes, bay counts and channel names.
 */
#include "backends/shure/shure_protocol.h"

#include <gtest/gtest.h>

#include "backends/shure/shure_client.h"
#include "backends/shure/shure_models.h"

namespace tess::backends::shure {
namespace {

ShureDevice unit(const std::string& model) {
  ShureDevice d;
  d.ip = "10.0.0.9";
  d.model = model;
  return d;
}

// Uses at(), so asking for a channel that no message created throws instead of adding one. The
// result is a snapshot and must be fetched again after another message.
Json rec(ShureDevice& d, int ch) {
  return to_json(d.channels.at(ch).rec, SHURE_FIELDS);
}

// The units share one model, so only the message's shape can pick the layout. In the first case 68
// - 128 = -60 dBm lies above the -70 top and gives 100, and 42 - 50 = -8 dB gives (-8 + 50) / 50 *
// 100 = 84.
TEST(ShureSample, ThreeLayoutsByShape) {
  struct Case {
    const char* msg;
    int ch;
    Json rf_dbm, rf_level, audio, q, antenna;
  } cases[] = {
      {"SAMPLE 1 ALL AX 068 042", 1, -60, 100, 84, "N/A", "AX"},
      {"SAMPLE 5 ALL AX 048 042", 5, -80, 60, 84, "N/A", "AX"},
      {"SAMPLE 2 ALL XX 000 000", 2, -128, 0, 0, "N/A", "XX"},
      {"SAMPLE 2 ALL xx 090 050", 2, -38, 0, 100, "N/A", "XX"},  // no antenna forces 0 whatever the level
      {"SAMPLE 3 ALL 4 31 100 100 BB 05 040 05 035", 3, -80, 60, 60, 4, nullptr},
      {"SAMPLE 3 ALL 9 31 100 100 BB 05 040 05 035", 3, -80, 60, 60, "N/A", nullptr},
      {"SAMPLE 4 ALL 102 102 086", 4, -34, 100, 64, "N/A", nullptr},
      {"sample 4 all 000 000 000", 4, -120, 0, 0, "N/A", nullptr},
  };
  for (const auto& c : cases) {
    ShureDevice d = unit("ULXD4Q");
    handle_message(d, c.msg, 100.0);
    ASSERT_TRUE(d.channels.count(c.ch)) << c.msg;
    // Binding the returned temporary to a const reference keeps it alive to the end of the loop
    // body.
    const Json& r = rec(d, c.ch);
    EXPECT_EQ(r["rf_dbm"], c.rf_dbm) << c.msg;
    EXPECT_EQ(r["rf_level"], c.rf_level) << c.msg;
    EXPECT_EQ(r["audio_level"], c.audio) << c.msg;
    EXPECT_EQ(r["q_level"], c.q) << c.msg;
    // The default lets a layout without an antenna word compare as null even if the key is
    // missing.
    EXPECT_EQ(r.value("antenna", Json(nullptr)), c.antenna) << c.msg;
    EXPECT_EQ(r["online"], true) << c.msg;
  }
}

// Eighteen digits are the most parse_int takes, so these cases push the largest values through the
// offsets and the scaling. A fourth word of "-5" is not all digits, so that sample is read in the
// antenna layout.
TEST(ShureSample, HugeNegativeAndBrokenNumbersNeverEscapeTheMeterRange) {
  const char* cases[] = {
      "SAMPLE 1 ALL AX 999999999999999999 999999999999999999",
      "SAMPLE 1 ALL AX -999999999999999999 -999999999999999999",
      "SAMPLE 1 ALL 999999999999999999 1 999999999999999999 1 B 1 -5 1 999999999999999999",
      "SAMPLE 1 ALL 0 0 -99999 0 -9",
      "SAMPLE 1 ALL -5 1 -7",
  };
  for (const char* msg : cases) {
    ShureDevice d = unit("AD4D");
    handle_message(d, msg, 1.0);
    ASSERT_TRUE(d.channels.count(1)) << msg;
    for (const char* k : {"rf_level", "audio_level"}) {
      const int v = rec(d, 1)[k].get<int>();
      EXPECT_GE(v, 0) << msg << " " << k;
      EXPECT_LE(v, 100) << msg << " " << k;
    }
  }
  // Too many digits, or a channel outside the unit's range: the sample is dropped whole.
  for (const char* msg : {"SAMPLE 1 ALL AX 1234567890123456789012 042", "SAMPLE 0 ALL AX 068 042",
                          "SAMPLE 65 ALL AX 068 042", "SAMPLE x ALL AX 068 042"}) {
    ShureDevice d = unit("ULXD4");
    EXPECT_THROW(handle_message(d, msg, 1.0), std::invalid_argument) << msg;
    // The empty map shows that no channel was created before the exception.
    EXPECT_TRUE(d.channels.empty()) << msg;
  }
  // Not a meter layout at all: ignored.
  ShureDevice d = unit("ULXD4");
  handle_message(d, "SAMPLE 1 SOME AX 068 042", 1.0);
  handle_message(d, "SAMPLE 1 ALL AX", 1.0);
  EXPECT_TRUE(d.channels.empty());
}

TEST(ShurePeakHold, InstantAttackAndSixtyFivePointsASecondRelease) {
  ShureDevice d = unit("ULXD4");
  handle_message(d, "SAMPLE 1 ALL AX 068 042", 10.0);  // 84
  EXPECT_EQ(rec(d, 1)["audio_level"], 84);
  handle_message(d, "SAMPLE 1 ALL AX 068 000", 10.5);  // 84 - 32.5
  // 51.5 is cut to 51, and the next release starts from this stored whole number.
  EXPECT_EQ(rec(d, 1)["audio_level"], 51);
  // A full second would take off 65, more than the 51 left, so the level must stop at 0.
  handle_message(d, "SAMPLE 1 ALL AX 068 000", 11.5);
  EXPECT_EQ(rec(d, 1)["audio_level"], 0);
  handle_message(d, "SAMPLE 1 ALL AX 068 030", 11.6);  // a louder instant wins at once
  EXPECT_EQ(rec(d, 1)["audio_level"], 60);
}

// RF_MUTE is inverted into on_air, and the bar follows it as 100 or 0 without a sample.
TEST(ShureReplies, InEarTransmitter) {
  ShureDevice d = unit("P10T");
  handle_message(d, "REP 1 RF_MUTE OFF", 1);
  handle_message(d, "REP 1 RF_TX_LVL 100", 1);
  EXPECT_EQ(rec(d, 1)["iem"], true);
  EXPECT_EQ(rec(d, 1)["on_air"], true);
  EXPECT_EQ(rec(d, 1)["rf_level"], 100);
  EXPECT_EQ(rec(d, 1)["tx_power"], "100 mW");
  EXPECT_EQ(rec(d, 1)["battery"], "N/A");
  handle_message(d, "REP 2 RF_MUTE ON", 1);
  EXPECT_EQ(rec(d, 2)["on_air"], false);
  EXPECT_EQ(rec(d, 2)["rf_level"], 0);
}

// ULXD4 is on the placeholder list, so REPORT turns it into P10T, while AD4Q stays. The channel
// name is applied to both.
TEST(ShureReplies, ReportNamesTheUnitOnlyWhenItsModelIsAPlaceholder) {
  ShureDevice generic = unit("ULXD4"), specific = unit("AD4Q");
  for (ShureDevice* d : {&generic, &specific}) handle_message(*d, "REPORT 1 CHAN_NAME 1-Lead", 1);
  EXPECT_EQ(generic.model, "P10T");
  EXPECT_EQ(specific.model, "AD4Q");
  EXPECT_EQ(rec(generic, 1)["name"], "1-Lead");
  EXPECT_EQ(rec(specific, 1)["name"], "1-Lead");
}

// A new unit for each case keeps earlier values from hiding a failure. Bars or quality above 5 and
// run times above 65532 give N/A, a charge above 100 gives null, and a non-numeric frequency is
// shown as received.
TEST(ShureReplies, ChannelProperties) {
  struct Case {
    const char* msg;
    const char* key;
    Json want;
  } cases[] = {
      {"REP 1 CHAN_NAME {Lead Vox}", "name", "Lead Vox"},
      {"REP 1 CHAN_NAME {  Spaced  }", "name", "Spaced"},
      {"REP 1 FREQUENCY 578350", "frequency", "578.350 MHz"},
      {"REP 1 FREQUENCY 0578350", "frequency", "578.350 MHz"},
      {"REP 1 FREQUENCY 000000", "frequency", "---.--- MHz"},
      {"REP 1 FREQUENCY -5", "frequency", "---.--- MHz"},
      {"REP 1 FREQUENCY UNKNOWN", "frequency", "UNKNOWN"},
      {"REP 1 BATT_BARS 004", "battery", 4},
      {"REP 1 TX_BATT_BARS 255", "battery", "N/A"},
      {"REP 1 BATT_RUN_TIME 00125", "battery_runtime", 125},
      {"REP 1 TX_BATT_MINS 65535", "battery_runtime", "N/A"},
      {"REP 1 TX_BATT_RUN_TIME UNKN", "battery_runtime", "N/A"},
      {"REP 1 BATT_TIME_TO_FULL 42", "time_to_full", 42},
      {"REP 1 QUAL 3", "q_level", 3},
      {"REP 1 CHAN_QUALITY 255", "q_level", "N/A"},
      {"REP 1 INT_DET DETECTED", "interference", true},
      {"REP 1 INT_DET NONE", "interference", false},
      {"REP 1 BATT_CHARGE 87", "charge_percent", 87},
      {"REP 1 BATT_CHARGE 255", "charge_percent", nullptr},
      {"REP 1 BATT_STATE Charging", "charge_status", "Charging"},
  };
  for (const auto& c : cases) {
    ShureDevice d = unit("ULXD4D");
    handle_message(d, c.msg, 1);
    EXPECT_EQ(rec(d, 1)[c.key], c.want) << c.msg;
  }
}

// The answer is compared in upper case, so "no" counts as NO. A later YES restores the name and
// the online flag but leaves the charge fields as they were.
TEST(ShureReplies, ChargerBays) {
  ShureDevice d = unit("SBC450");
  handle_message(d, "REP 3 BATT_DETECTED no", 1);
  EXPECT_EQ(rec(d, 3)["name"], "Bay 3 (Empty)");
  EXPECT_EQ(rec(d, 3)["detected"], "NO");
  EXPECT_EQ(rec(d, 3)["charge_status"], "Empty");
  EXPECT_EQ(rec(d, 3)["charge_percent"], 0);
  EXPECT_EQ(rec(d, 3)["online"], false);
  handle_message(d, "REP 3 BATT_DETECTED YES", 1);
  EXPECT_EQ(rec(d, 3)["name"], "Bay 3");
  EXPECT_EQ(rec(d, 3)["online"], true);
}

TEST(ShureReplies, DeviceIdentityAndBayCount) {
  ShureDevice d = unit("Shure Device");
  // The ID arrives while the model is still a placeholder, so the count is the default 8; the
  // MODEL reply then counts again with both known, and 4UP gives 8.
  handle_message(d, "REP DEVICE_ID {SBC 4UP}", 1);
  handle_message(d, "REP MODEL {SBC220}", 1);
  EXPECT_EQ(d.model, "SBC220");
  EXPECT_EQ(d.device_id, "SBC 4UP");
  EXPECT_EQ(d.num_bays, 8);
  handle_message(d, "REP DEVICE_NAME Rack Left", 1);  // no braces: the rest of the message
  EXPECT_EQ(d.device_id, "Rack Left");
  // The new name replaced the ID and with it the 4UP hint, so the plain dock count applies.
  EXPECT_EQ(d.num_bays, 4);
  handle_message(d, "REP MODEL {error}", 1);
  handle_message(d, "REP MODEL {}", 1);
  EXPECT_EQ(d.model, "SBC220");
  d.num_bays_locked = true;
  d.num_bays = 2;
  // Without the lock 3UP would give 6.
  handle_message(d, "REP DEVICE_ID {SBC 3UP}", 1);
  EXPECT_EQ(d.num_bays, 2);
}

TEST(ShureReplies, BadMessagesKeepTheChannelAndDropTheRest) {
  ShureDevice d = unit("ULXD4");
  // Channel 2 is created before "lots" is parsed, so the throw leaves it behind with its starting
  // values.
  EXPECT_THROW(handle_message(d, "REP 2 BATT_BARS lots", 1), std::invalid_argument);
  ASSERT_TRUE(d.channels.count(2));
  EXPECT_EQ(rec(d, 2)["battery"], "N/A");
  EXPECT_EQ(rec(d, 2)["name"], "Ch 2");
  EXPECT_THROW(handle_message(d, "REP 2 INT_DET", 1), std::invalid_argument);
  // These two fail on the channel number, before anything is created, which the final size of 1
  // confirms.
  EXPECT_THROW(handle_message(d, "REP two CHAN_NAME {x}", 1), std::invalid_argument);
  EXPECT_THROW(handle_message(d, "REP 9999999 CHAN_NAME {x}", 1), std::invalid_argument);
  handle_message(d, "ERR 1 CHAN_NAME {x}", 1);
  handle_message(d, "", 1);
  handle_message(d, "REP", 1);
  EXPECT_EQ(d.channels.size(), 1u);
}

TEST(ShureReplies, NamesFromTheUnitAreCleanedAndBounded) {
  ShureDevice d = unit("AD4D");
  // The literal is split because a hex escape takes in every hex digit that follows it, and B is
  // one.
  handle_message(d, std::string("REP 1 CHAN_NAME {A\x01") + "B\x7f" + "C\tD}", 1);
  EXPECT_EQ(rec(d, 1)["name"], "ABCD");
  handle_message(d, "REP 1 CHAN_NAME {" + std::string(200, 'x') + "}", 1);
  EXPECT_EQ(rec(d, 1)["name"].get<std::string>().size(), REPLY_TEXT_MAX);
  handle_message(d, "REP 1 CHAN_NAME {{nested}}", 1);
  EXPECT_EQ(rec(d, 1)["name"], "{nested");
}

TEST(ShureReplies, ShowLinkFromTheActiveSlotElseTheOnlyLiveOne) {
  ShureDevice d = unit("AD4Q");
  handle_message(d, "REP 1 SLOT_SHOWLINK_STATUS 1 4", 1);
  EXPECT_EQ(rec(d, 1)["showlink"], 4);
  handle_message(d, "REP 1 SLOT_SHOWLINK_STATUS 2 2", 1);
  EXPECT_EQ(rec(d, 1)["showlink"], nullptr);  // two candidates and no active slot
  handle_message(d, "REP 1 SLOT_STATUS 2 linked.active", 1);
  EXPECT_EQ(rec(d, 1)["showlink"], 2);
  // The active slot still decides, so its 9 gives null and the valid 4 of slot 1 is not used
  // instead.
  handle_message(d, "REP 1 SLOT_SHOWLINK_STATUS 2 9", 1);
  EXPECT_EQ(rec(d, 1)["showlink"], nullptr);
  handle_message(d, "REP 1 SLOT_SHOWLINK_STATUS 2 strong", 1);  // ignored
  EXPECT_EQ(d.channels.at(1).showlink.at("2"), 9);
}

TEST(ShureStream, CutsMessagesAcrossReads) {
  std::string buf;
  // The leading "junk " is dropped at once, while the open "< REP 1 " waits in buf for the next
  // read.
  EXPECT_TRUE(parse_stream(buf, "junk < REP 1 ").empty());
  auto got = parse_stream(buf, "QUAL 3 >< REP 2 QUAL 4 >\r\n< SAMPLE");
  EXPECT_EQ(got, (std::vector<std::string>{"REP 1 QUAL 3", "REP 2 QUAL 4"}));
  EXPECT_EQ(buf, "< SAMPLE");
  // The two bytes above 0x7f vanish before the message is cut. The literal is split so that the A
  // is not read as part of the escape.
  got = parse_stream(buf, std::string(" 1 ALL \xff\xfe"
                                      "AX 068 042 >"));
  EXPECT_EQ(got, (std::vector<std::string>{"SAMPLE 1 ALL AX 068 042"}));
  EXPECT_TRUE(buf.empty());
}

// Once the buffer passes 65536 it is cut to its last 4096 characters. In the first two cases that
// tail holds no opening bracket, so the following read empties it.
TEST(ShureStream, FloodsStayBounded) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a megabyte reply without '>'", "< REP 1 CHAN_NAME {" + std::string(1 << 20, 'a')},
      {"a '<' that never closes", "<" + std::string(70000, 'b')},
      {"binary noise",
       [] {
         std::string s;
         // 7919 is odd, so the low byte runs through all 256 values, both brackets included, and
         // the noise is the same on each run.
         for (unsigned i = 0; i < 300000; ++i) s.push_back(static_cast<char>((i * 7919u) & 0xff));
         return s;
       }()},
  };
  for (const auto& c : cases) {
    std::string buf;
    for (size_t at = 0; at < c.bytes.size(); at += 4096) parse_stream(buf, std::string_view(c.bytes).substr(at, 4096));
    EXPECT_LE(buf.size(), STREAM_BUFFER_MAX) << c.what;
    // The stream recovers: the next whole message is read.
    std::vector<std::string> got = parse_stream(buf, "> < REP 1 QUAL 3 >");
    // The leading '>' may close a message the flood left open, which then comes out first as junk;
    // hence only the last message is compared.
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_EQ(got.back(), "REP 1 QUAL 3") << c.what;
  }
}

TEST(ShureStream, CommandFraming) {
  EXPECT_EQ(command({"GET", "0", "ALL"}), "< GET 0 ALL >\r\n");
  EXPECT_EQ(command(std::vector<std::string>{"SET", "1", "CHAN_NAME", "{Lead}"}), "< SET 1 CHAN_NAME {Lead} >\r\n");
}

TEST(ShureModels, HiddenGenericShureLike) {
  for (const char* m : {"ADTQ", "ADTD G57 NACLOCK", "ad8c", "AD610", "ADXR", "SBC441", "SOFTWARE_UPDATE_UTILITY"})
    EXPECT_TRUE(is_hidden_model(m)) << m;
  for (const char* m : {"AD4Q", "AD4D A", "ULXD4", "P10T", "SBC220", "SBC450"}) EXPECT_FALSE(is_hidden_model(m)) << m;
  for (const char* m :
       {"", "Shure Receiver", "Shure Receiver (Auto)", "Shure Receiver (Cached)", "Shure Device", "ULXD4"})
    EXPECT_TRUE(is_generic_model(m)) << m;
  for (const char* m : {"ULXD4D", "Shure Receiver (Configured)", "AD4Q"}) EXPECT_FALSE(is_generic_model(m)) << m;
  for (const char* m :
       {"Shure Device", " ulxd4q", "QLXD4", "SLXD4",   "BLX88",  "GLXD6", "AD4D",   "ADX5D",  "AXT400", "UR4D",
        "U4D",          "P10T",    "p9r",   "PSM1000", "SBC220", "SBRC",  "MXWAPT", "ANI4IN", "MXA910", "SB900"})
    EXPECT_TRUE(_looks_shure(m)) << m;
  // Near misses: AD, UR and SB need a digit next, and P needs digits followed by T or R.
  for (const char* m : {"Test Console", "Avantis", "dLive", "ETC Eos", "", "ADS", "P10", "PT", "URx", "SBx"})
    EXPECT_FALSE(_looks_shure(m)) << m;
}

// The counts differ only for a dock whose ID names no stack: "Dock" gives 4 from
// recalculate_num_bays and 2 from the other two.
TEST(ShureModels, ClassesAndBays) {
  EXPECT_EQ(device_class("SBC220"), DeviceClass::charger);
  EXPECT_EQ(device_class("Dock charger"), DeviceClass::charger);
  EXPECT_EQ(device_class("sbc220"), DeviceClass::receiver);  // the charger words are taken as received
  EXPECT_EQ(device_class("P10T"), DeviceClass::transmitter);
  EXPECT_EQ(device_class("ULXD4Q"), DeviceClass::receiver);
  struct Case {
    const char *model, *id;
    int recalc, sweep;
    Bays slp;
  } cases[] = {
      {"SBC220", "SBC 2UP", 4, 4, {4, true}}, {"SBC250", "3up", 6, 6, {6, true}}, {"SBC220", "4UP", 8, 8, {8, true}},
      {"SBC220", "Dock", 4, 2, {2, true}},    {"SBC450", "x", 4, 4, {4, true}},   {"SBC840", "x", 8, 8, {8, true}},
      {"SBRC", "x", 8, 8, {8, true}},         {"ULXD4Q", "x", 8, 8, {8, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recalculate_num_bays(c.model, c.id), c.recalc) << c.model << " " << c.id;
    EXPECT_EQ(sweep_num_bays(c.model, c.id), c.sweep) << c.model << " " << c.id;
    EXPECT_EQ(slp_num_bays(c.model, c.id).count, c.slp.count) << c.model << " " << c.id;
    EXPECT_EQ(slp_num_bays(c.model, c.id).locked, c.slp.locked) << c.model << " " << c.id;
  }
}

// P10T is expected to get hyphens and no braces, the others spaces inside braces. Brackets and
// braces within a name must go, since they would end the frame or the value early. Cases without a
// command check only that the name comes out empty.
TEST(ShureNames, CleanedAndCutPerModel) {
  struct Case {
    const char *model, *name, *want, *cmd;
  } cases[] = {
      {"P10T", "Lead Vox #1", "Lead-Vox", "< SET 1 CHAN_NAME Lead-Vox >\r\n"},
      {"AD4Q", "Lead Vox #1", "Lead Vox 1", "< SET 1 CHAN_NAME {Lead Vox 1} >\r\n"},
      {"ULXD4", "Lead Vox #1", "Lead Vox", "< SET 1 CHAN_NAME {Lead Vox} >\r\n"},
      {"AD4D", "{evil} >< SET 1 FLASH ON", "evil  SET 1 FLASH ON", "< SET 1 CHAN_NAME {evil  SET 1 FLASH ON} >\r\n"},
      {"AD4D", "a\x01\x1b[31mb\r\nc", "a31mbc", "< SET 1 CHAN_NAME {a31mbc} >\r\n"},
      {"ULXD4", "#$%^&*", "", nullptr},
      {"P10T", " - - ", "", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_channel_name(c.model, c.name), c.want) << c.model << " " << c.name;
    if (c.cmd) {
      // Built from the expected name, not from the cleaner's result, so a cleaning failure does
      // not also show up here.
      EXPECT_EQ(name_command(c.model, 1, c.want), c.cmd) << c.model;
    }
  }
  const std::string long_name(200, 'n');
  EXPECT_EQ(clean_channel_name("AD4Q", long_name).size(), 31u);
  EXPECT_EQ(clean_channel_name("SLXD4", long_name).size(), 8u);
  EXPECT_EQ(clean_channel_name("P10T", long_name).size(), 8u);
}

// The SET of a frequency in the form the unit reports it.
TEST(ShureProtocol, FrequencyCommandInTheUnitsWidth) {
  EXPECT_EQ(frequency_command(1, 512600000, 7), "< SET 1 FREQUENCY 0512600 >\r\n");
  EXPECT_EQ(frequency_command(2, 512600000, 6), "< SET 2 FREQUENCY 512600 >\r\n");
  EXPECT_EQ(frequency_command(1, 512600000, 0), "< SET 1 FREQUENCY 512600 >\r\n");
  EXPECT_EQ(frequency_command(1, 1240125000, 6), std::nullopt) << "too wide for what it reports";
  EXPECT_EQ(frequency_command(1, 512600500, 7), std::nullopt) << "not whole kHz";
  EXPECT_EQ(frequency_command(0, 512600000, 7), std::nullopt);
  // The width is learnt from the unit's own report.
  ShureDevice d;
  // The leading zero counts towards the width, so this report teaches 7.
  handle_message(d, "REP 1 FREQUENCY 0578350", 0);
  EXPECT_EQ(d.channels.at(1).freq_digits, 7u);
}

}  // namespace
}  // namespace tess::backends::shure
