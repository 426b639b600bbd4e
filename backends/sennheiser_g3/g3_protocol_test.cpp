/*
 * Checks the G3 functions by feeding them text and comparing what comes out: commands, single
 * lines through apply_line, and whole bursts through fold_burst, finalize and to_wire. Cases start
 * from a fresh G3Raw, so none depends on another, except where a test reuses one record on purpose
 * to show that fields accumulate. Meter expectations rest on the default calibration points, 116
 * and 140, unless a test passes its own.
 */
#include "backends/sennheiser_g3/g3_protocol.h"

#include <gtest/gtest.h>

namespace tess::backends::sennheiser_g3 {
namespace {

// Ends each line with CR, the last one included, as g3_command does for commands.
std::string burst(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += std::string(l) + "\r";
  return out;
}

// The peaks are thrown away here; a test that needs them has to call finalize itself.
Json record_of(std::initializer_list<const char*> lines, G3Cal cal = {}) {
  G3Raw raw;
  fold_burst(raw, burst(lines));
  G3Peaks peaks;
  return to_wire(finalize(raw, cal, peaks));
}

TEST(G3Protocol, CommandsEndInCarriageReturnOnly) {
  EXPECT_EQ(g3_command("Name"), "Name\r");
  EXPECT_EQ(push_command(40), "Push 40 100 1\r");
  EXPECT_EQ(push_command(7), "Push 7 100 1\r");
}

TEST(G3Protocol, BurstsGiveChannelRecords) {
  struct Case {
    const char* what;
    std::vector<const char*> lines;
    Json want;  // the keys checked
  };
  const Case cases[] = {
      {"receiver without a transmitter",
       {"Name LAV 1    ", "Frequency 542900 5 1", "Msg RF_Mute", "RF 0 2 0", "AF 3 3 5", "Bat ?"},
       {{"name", "LAV 1"},
        {"frequency", "542.900 MHz"},
        {"online", true},
        {"tx", false},
        {"on_air", false},
        {"rf_level", nullptr},
        {"audio_level", nullptr},
        {"battery", "N/A"},
        {"q_level", "N/A"},
        {"audio_raw", true}}},
      {"full scale at the default points",
       {"RF 116 2 1", "AF 137 140 0", "Bat 100", "Msg OK"},
       {{"name", "Sennheiser"},
        {"frequency", "---.--- MHz"},
        {"tx", true},
        {"on_air", true},
        {"rf_level", 100},
        {"audio_level", 100},
        {"battery", 5}}},
      {"scaled meters",
       {"RF 56 2 0", "AF 5 5 0"},
       {{"tx", true}, {"rf_level", 48}, {"audio_level", 4}, {"battery", "N/A"}}},
      {"in-ear transmitter",
       {"Name ew300IEM", "Frequency 486050 11 10", "AF 90 0 94 0", "States 0 0", "Msg OK", "Config 12", "Mute 0"},
       {{"name", "ew300IEM"},
        {"frequency", "486.050 MHz"},
        {"iem", true},
        {"tx", true},
        {"on_air", true},
        {"audio_level", 90},
        {"rf_level", nullptr},
        {"battery", "N/A"}}},
      {"in-ear transmitter muted", {"AF 90 0 94 0", "Mute 1"}, {{"name", "Sennheiser IEM"}, {"on_air", false}}},
      {"in-ear audio clamped", {"AF 250 120 0 0"}, {{"audio_level", 100}}},
      {"white space collapsed, lines with a digit token skipped",
       {"  Squelch   5    dB ", "12 garbage", "Name  A   B  "},
       {{"squelch", "5 dB"}, {"name", "A B"}}},
      {"negative RF is no transmitter", {"RF -3 0 0"}, {{"tx", false}, {"rf_level", nullptr}}},
  };
  for (const auto& c : cases) {
    G3Raw raw;
    std::string b;
    for (const char* l : c.lines) b += std::string(l) + "\r";
    fold_burst(raw, b);
    G3Peaks peaks;
    const Json got = to_wire(finalize(raw, G3Cal{}, peaks));
    // A missing key reads as "absent", so a case that expects null fails when the key is not there
    // at all.
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got.value(k, Json("absent")), v) << c.what << ": " << k;
    // Looks at every key of the record, not just the expected ones.
    for (const auto& [k, v] : got.items()) EXPECT_NE(k[0], '_') << c.what;
  }
  // A receiver's record must leave the key out altogether; a false value would fail here.
  EXPECT_FALSE(
      record_of({"Name HH 2", "Frequency 500000 1 1", "RF 60 2 0", "AF 40 40 5", "Bat 100", "Msg OK"}).contains("iem"));
}

TEST(G3Protocol, BatteryBarsNeverRiseAsTheValueFalls) {
  // Halves go up: 30 / 20 + 0.5 = 2.0 gives 2 bars. The last entry does not fit a long long and
  // must still read as full.
  const std::pair<const char*, int> table[] = {
      {"100", 5}, {"70", 4}, {"30", 2}, {"5", 0}, {"3", 0}, {"250", 5}, {"99999999999999999999999", 5}};
  for (const auto& [v, bars] : table) {
    G3Raw raw;
    ASSERT_TRUE(apply_line(raw, "Bat", v));
    EXPECT_EQ(raw.bat_raw, bars) << v;
  }
  // Walks down from 100 and compares each result with the one before it, so a rise at any step
  // fails, not just at the values in the table.
  int last = 5;
  for (int v = 100; v >= 0; --v) {
    G3Raw raw;
    apply_line(raw, "Bat", std::to_string(v));
    ASSERT_TRUE(raw.bat_raw);
    EXPECT_LE(*raw.bat_raw, last) << v;
    last = *raw.bat_raw;
  }
  for (const char* bad : {"?", "x1", "-5", "1.5"}) {
    G3Raw raw;
    // Starts from a known reading to show that the line clears it; an empty record would pass even
    // if the line did nothing.
    raw.bat_raw = 3;
    EXPECT_TRUE(apply_line(raw, "Bat", bad));
    EXPECT_FALSE(raw.bat_raw) << bad;
  }
}

TEST(G3Protocol, LinesWithoutTheirDataApplyNothing) {
  struct Case {
    const char* datagram;
    bool got_data, hard;
  };
  // A name by itself gives got_data without hard, and any other applied line sets both. Bare
  // tokens, echoes and unknown words set neither.
  const Case cases[] = {
      {"Name\r", false, false},  // a sweep's bare query
      {"Name\rFrequency\r", false, false},
      {"Push 40 100 1\r", false, false},  // an echo
      {"Frequency x 1 1\r", false, false},
      {"RF abc\r", false, false},
      {"AF\rBat\rMsg\rMute\r", false, false},
      {"States 0 0\rConfig 12\rInvalid command\r", false, false},
      {"Name LAV 1\r", true, false},
      {"Name LAV 1\rFrequency 542900 5 1\r", true, true},
      {"RF2 12 x 40\r", true, true},
  };
  for (const auto& c : cases) {
    G3Raw raw;
    const BurstResult r = fold_burst(raw, c.datagram);
    EXPECT_EQ(r.got_data, c.got_data) << c.datagram;
    EXPECT_EQ(r.hard, c.hard) << c.datagram;
  }
  G3Raw raw;
  fold_burst(raw, "RF2 12 x 40\r");
  // The word "x" is passed over and the larger of 12 and 40 is kept.
  EXPECT_EQ(raw.ant.at("RF2"), 40);
}

TEST(G3Protocol, FieldsAccumulateAcrossBursts) {
  G3Raw raw;
  fold_burst(raw, "Name HH 2\rFrequency 500000 1 1\r");
  // The second burst carries no name or frequency, so finding both in the record shows they
  // survived from the first.
  fold_burst(raw, "RF 60 2 0\rAF 40 40 5\rBat 70\rMsg OK\r");
  G3Peaks peaks;
  Json c = to_wire(finalize(raw, G3Cal{}, peaks));
  EXPECT_EQ(c["name"], "HH 2");
  EXPECT_EQ(c["frequency"], "500.000 MHz");
  EXPECT_EQ(c["battery"], 4);
  EXPECT_EQ(peaks.rf, 60);
  EXPECT_EQ(peaks.af, 40);
  fold_burst(raw, "Msg RF_Mute\r");
  // Without this reset the 60 from the first finalize would remain and the last check could not
  // pass.
  peaks = {};
  c = to_wire(finalize(raw, G3Cal{}, peaks));
  EXPECT_EQ(c["tx"], false);
  EXPECT_EQ(peaks.rf, 0);  // peaks follow only a present transmitter
}

TEST(G3Protocol, CalibrationPointsScaleTheMeters) {
  // 58 / 58 gives 100 and 35 / 70 gives 50, so both meters follow the points passed in.
  const Json c = record_of({"RF 58 2 0", "AF 35 35 0"}, G3Cal{58, 70});
  EXPECT_EQ(c["rf_level"], 100);
  EXPECT_EQ(c["audio_level"], 50);
  // 29/58 = 50 %, 7/140 = 5 %: halves round to the even neighbour.
  EXPECT_EQ(record_of({"RF 1 0 0", "AF 1 1 0"}, G3Cal{200, 8})["rf_level"], 0);
  // 3 / 200 is 1.5 %, which goes up to 2, while 1 / 200 in the check above is 0.5 %, which goes
  // down to 0.
  EXPECT_EQ(record_of({"RF 3 0 0", "AF 1 1 0"}, G3Cal{200, 8})["rf_level"], 2);
}

TEST(G3Protocol, Latin1NamesBecomeUtf8) {
  // The single byte E9 is a letter in Latin-1 but not valid UTF-8 by itself; it must come out as
  // the two bytes C3 A9.
  const Json c = record_of({"Name Ch\xe9ur"});
  EXPECT_EQ(c["name"], "Ch\xc3\xa9ur");
  // dump throws on text that is not valid UTF-8, so this would catch a name passed through
  // unconverted.
  EXPECT_NO_THROW(c.dump());
}

}  // namespace
}  // namespace tess::backends::sennheiser_g3
