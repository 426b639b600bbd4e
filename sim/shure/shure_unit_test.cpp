/*
 * Drives a simulated unit through its JSON definition, wire messages and timeline events, and
 * compares what it answers with the expected text or levels. Small helpers turn JSON into a Unit
 * or an Event and split a framed line into words; the tests feed these to handle, samples, apply,
 * changes and check. Time is passed in as a number of seconds, so a test can step through a long
 * drain without waiting. The closing tests cover the SLP discovery datagrams, using a probe
 * assembled byte by byte.
 */
#include "sim/shure/shure_unit.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sim/shure/slp.h"

namespace tess::sim::shure {
namespace {

// The id falls back to "u" so a definition can leave it out. The fixed where is what makes error
// texts start with "units[0]", which the bad-definition test looks for. Exceptions from parsing or
// from from_def reach the caller.
Unit unit_of(const std::string& json) {
  UnitDef def;
  def.def = Json::parse(json);
  def.id = def.def.value("id", "u");
  def.family = "shure";
  def.where = "units[0]";
  return Unit::from_def(def);
}

// The common keys are copied out, but args keeps the whole object, so the event's own keys such as
// ch or duration are read from there. Tests pass the effective time as the second argument of
// apply.
Event event_of(const std::string& json) {
  Event e;
  e.args = Json::parse(json);
  e.kind = e.args.value("kind", "");
  e.unit = e.args.value("unit", "u");
  e.at = e.args.value("at", 0.0);
  e.where = "events[0]";
  return e;
}

// Works on a copy because take_messages consumes the buffer it is given. at(0) throws when the
// line holds no complete message. The brackets are already gone, so word 0 is the first word
// inside them, such as SAMPLE.
std::vector<std::string> words(const std::string& framed) {
  std::string s = framed;
  auto m = take_messages(s);
  std::istringstream in(m.at(0));
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// No separator is added, so an empty list equals "" and several reports compare as one string in
// their order.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x;
  return s;
}

// Channel 1 sets its levels while channel 2 has only a name, so replies for channel 2 show
// defaults. The cid is lower case on purpose: the discovery test expects it in upper case.
const char* AD4Q = R"({"id": "sl", "model": "AD4Q", "ip": "10.0.0.5", "device_id": "SL-Rack",
  "cid": "a1b2c3d4-0000-1111-2222-333344445555",
  "channels": [{"name": "Lead Vox", "frequency": 578.35, "rf_dbm": -80, "minutes": 120, "full_minutes": 480},
               {"name": "Gtr"}]})";

// Numbers are zero-padded to a width that depends on the property: 578.35 becomes 0578350 (times
// 1000, seven digits) and a charge of 40 becomes 040. A battery with 120 of 480 minutes shows 002
// bars, and a bay at 40 with rate 2 needs (100 - 40) / 2 = 30 minutes to fill. Replies to channel
// 0 leave the channel number out, and commands match in lower case too. The P10T says REPORT and
// sends names without braces.
TEST(ShureUnit, CommandReplies) {
  struct Case {
    const char* unit;
    const char* message;
    const char* reply;
  } cases[] = {
      {AD4Q, "GET MODEL", "< REP MODEL {AD4Q} >\r\n"},
      {AD4Q, "GET DEVICE_ID", "< REP DEVICE_ID {SL-Rack} >\r\n"},
      {AD4Q, "GET DEVICE_NAME", "< REP DEVICE_NAME {SL-Rack} >\r\n"},
      {AD4Q, "GET 1 CHAN_NAME", "< REP 1 CHAN_NAME {Lead Vox} >\r\n"},
      {AD4Q, "GET 1 FREQUENCY", "< REP 1 FREQUENCY 0578350 >\r\n"},
      {AD4Q, "GET 1 BATT_BARS", "< REP 1 BATT_BARS 002 >\r\n"},
      {AD4Q, "GET 1 TX_BATT_MINS", "< REP 1 TX_BATT_MINS 00120 >\r\n"},
      {AD4Q, "get 2 qual", "< REP 2 QUAL 005 >\r\n"},
      {AD4Q, "GET 9 CHAN_NAME", "< ERR >\r\n"},
      {AD4Q, "GET FW_VER", "< ERR >\r\n"},
      {AD4Q, "HELLO", "< ERR >\r\n"},
      {AD4Q, "SET 0 METER_RATE 50", "< ERR >\r\n"},
      {AD4Q, "SET 0 FLASH ON", "< REP FLASH ON >\r\n"},
      {AD4Q, "SET 2 FLASH OFF", "< REP 2 FLASH OFF >\r\n"},
      {AD4Q, "SET 0 METER_RATE 100", "< REP METER_RATE 00100 >\r\n"},
      {R"({"model": "P10T", "ip": "10.0.0.9", "channels": [{"name": "1-Lead", "power": "50"}]})", "GET 1 CHAN_NAME",
       "< REPORT 1 CHAN_NAME 1-Lead >\r\n"},
      {R"({"model": "P10T", "ip": "10.0.0.9", "channels": [{"name": "1-Lead", "power": "50"}]})", "GET 1 RF_TX_LVL",
       "< REPORT 1 RF_TX_LVL 50 >\r\n"},
      {R"({"model": "P10T", "ip": "10.0.0.9", "channels": [{"rf_mute": true}]})", "GET 1 RF_MUTE",
       "< REPORT 1 RF_MUTE ON >\r\n"},
      {R"({"model": "SBC220", "ip": "10.0.0.7", "bays": [{"charge": 40}, {"present": false}]})", "GET 2 BATT_DETECTED",
       "< REP 2 BATT_DETECTED NO >\r\n"},
      {R"({"model": "SBC220", "ip": "10.0.0.7", "bays": [{"charge": 40}, {"present": false}]})", "GET 1 BATT_CHARGE",
       "< REP 1 BATT_CHARGE 040 >\r\n"},
      {R"({"model": "SBC220", "ip": "10.0.0.7", "bays": [{"charge": 40, "rate": 2}]})", "GET 1 BATT_TIME_TO_FULL",
       "< REP 1 BATT_TIME_TO_FULL 00030 >\r\n"},
      {R"({"model": "SBC220", "ip": "10.0.0.7", "bays": [{"charge": 100}]})", "GET 1 BATT_STATE",
       "< REP 1 BATT_STATE FULL >\r\n"},
      {R"({"model": "ULXD4", "ip": "10.0.0.3", "channels": [{"transmitter": false}]})", "GET 1 BATT_RUN_TIME",
       "< REP 1 BATT_RUN_TIME 65535 >\r\n"},
  };
  // A new unit for each row keeps a SET in one case from changing the reply of the next.
  for (const auto& c : cases) {
    Unit u = unit_of(c.unit);
    EXPECT_EQ(joined(u.handle(c.message, 0).to_sender), c.reply) << c.message;
  }
}

// A frequency it is told to take: accepted (reported to every client), refused, or ignored.
TEST(ShureUnit, FrequencyWrites) {
  struct Case {
    const char* writes;
    const char* message;
    const char* to_all;
    const char* to_sender;
  } cases[] = {
      {"accept", "SET 1 FREQUENCY 0512600", "< REP 1 FREQUENCY 0512600 >\r\n", ""},
      {"accept", "SET 1 FREQUENCY 51260X", "", "< ERR >\r\n"},
      {"accept", "SET 9 FREQUENCY 0512600", "", "< ERR >\r\n"},
      {"refuse", "SET 1 FREQUENCY 0512600", "", "< ERR >\r\n"},
      {"ignore", "SET 1 FREQUENCY 0512600", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writes) + " " + c.message);
    Json def = Json::parse(AD4Q);
    // The definition is parsed again for each case, so only this key differs from the shared
    // receiver.
    def["freq_writes"] = c.writes;
    Unit u = unit_of(def.dump().c_str());
    const auto r = u.handle(c.message, 0);
    EXPECT_EQ(joined(r.to_all), c.to_all);
    EXPECT_EQ(joined(r.to_sender), c.to_sender);
    // Reads the value back. Only the accepted row has a to_all text, so that decides between the
    // new 0512600 and the original 0578350; refused and ignored writes must leave the frequency as
    // it was.
    EXPECT_EQ(joined(u.handle("GET 1 FREQUENCY", 0).to_sender),
              std::string(c.to_all).empty() ? "< REP 1 FREQUENCY 0578350 >\r\n" : "< REP 1 FREQUENCY 0512600 >\r\n");
  }
}

TEST(ShureUnit, AllOfChannelZeroCoversTheUnitAndEveryChannel) {
  Unit u = unit_of(AD4Q);
  const std::string all = joined(u.handle("GET 0 ALL", 0).to_sender);
  // Looks for samples of the dump anywhere in it, so neither the order nor additional properties
  // matter here.
  for (const char* part : {"< REP MODEL {AD4Q} >", "< REP DEVICE_ID {SL-Rack} >", "< REP 1 CHAN_NAME {Lead Vox} >",
                           "< REP 2 CHAN_NAME {Gtr} >", "< REP 1 FREQUENCY 0578350 >",
                           "< REP 1 SLOT_STATUS 1 LINKED.ACTIVE >", "< REP 2 INT_DET NONE >"}) {
    EXPECT_NE(all.find(part), std::string::npos) << part;
  }
}

// A long name is shortened, not refused. "Backing 2" has nine characters; the ULXD4 limit of eight
// leaves "Backing " and the trailing space is dropped as well. The AD4Q name ends after 31
// characters. Success is answered through to_all alone, with to_sender empty.
TEST(ShureUnit, ChannelNameSetIsCutToTheModelsLimitAndReportedToEveryone) {
  struct Case {
    const char* unit;
    const char* message;
    const char* report;
  } cases[] = {
      {AD4Q, "SET 1 CHAN_NAME {A name that is far too long for the unit}",
       "< REP 1 CHAN_NAME {A name that is far too long for} >\r\n"},
      {R"({"model": "ULXD4", "ip": "10.0.0.3"})", "SET 1 CHAN_NAME {Lead Vox}", "< REP 1 CHAN_NAME {Lead Vox} >\r\n"},
      {R"({"model": "ULXD4", "ip": "10.0.0.3"})", "SET 1 CHAN_NAME {Backing 2}", "< REP 1 CHAN_NAME {Backing} >\r\n"},
      {R"({"model": "P10T", "ip": "10.0.0.9"})", "SET 2 CHAN_NAME Lead-Vox", "< REPORT 2 CHAN_NAME Lead-Vox >\r\n"},
  };
  for (const auto& c : cases) {
    Unit u = unit_of(c.unit);
    Reply r = u.handle(c.message, 0);
    EXPECT_TRUE(r.to_sender.empty());
    EXPECT_EQ(joined(r.to_all), c.report) << c.message;
  }
  // A charger has bays instead of channels, so there is no name to set.
  Unit charger = unit_of(R"({"model": "SBC220", "ip": "10.0.0.7"})");
  EXPECT_EQ(joined(charger.handle("SET 1 CHAN_NAME {x}", 0).to_sender), "< ERR >\r\n");
  Unit u = unit_of(AD4Q);
  // An empty name, one holding a framing bracket and one with a tab are each refused, and the read
  // at the end shows that the configured name survived all three.
  EXPECT_EQ(joined(u.handle("SET 1 CHAN_NAME {}", 0).to_sender), "< ERR >\r\n");
  EXPECT_EQ(joined(u.handle("SET 1 CHAN_NAME {a<b}", 0).to_sender), "< ERR >\r\n");
  EXPECT_EQ(joined(u.handle("SET 1 CHAN_NAME tab\there", 0).to_sender), "< ERR >\r\n");
  EXPECT_EQ(joined(u.handle("GET 1 CHAN_NAME", 0).to_sender), "< REP 1 CHAN_NAME {Lead Vox} >\r\n");
}

// meter_rate is how a reply tells its caller to stream: 100 is passed on for a receiver and 0
// turns streaming off. The P10T yields 0 even when asked for 100, and a charger has no sample
// lines at all.
TEST(ShureUnit, MeteringRateOnlyStreamsFromReceivers) {
  EXPECT_EQ(unit_of(AD4Q).handle("SET 0 METER_RATE 100", 0).meter_rate, 100);
  EXPECT_EQ(unit_of(AD4Q).handle("SET 0 METER_RATE 0", 0).meter_rate, 0);
  EXPECT_EQ(unit_of(R"({"model": "P10T", "ip": "10.0.0.9"})").handle("SET 0 METER_RATE 100", 0).meter_rate, 0);
  EXPECT_TRUE(unit_of(R"({"model": "SBC450", "ip": "10.0.0.8"})").samples(0).empty());
}

// Each layout read back the way a receiver's listener reads it: RF in dBm and audio in dBFS.
TEST(ShureUnit, SamplesCarryTheChannelsLevelsInEachLayout) {
  // Levels travel as non-negative numbers, and the true level is the word minus its offset: -75
  // dBm is sent as 45 with offset 120 and as 53 with offset 128. Word positions count from SAMPLE
  // as 0. Audio and RF swap places between the last two layouts.
  struct Case {
    const char* model;
    size_t words;
    int rf_word, rf_offset, audio_word, audio_offset;
  } cases[] = {
      {"AD4D", 12, 9, 120, 5, 120},
      {"ULXD4D", 6, 4, 128, 5, 50},
      {"QLXD4", 6, 5, 120, 3, 120},
  };
  for (const auto& c : cases) {
    Unit u =
        unit_of(std::string(R"({"ip": "10.0.0.4", "channels": [{"rf_dbm": -75, "audio_dbfs": -10}, {}], "model": ")") +
                c.model + "\"}");
    // Several instants are tried because the level may vary with time. The words are whole
    // numbers, so a tolerance of 1.6 accepts -76, -75 and -74; audio gets the wider range of -20
    // to -4 around its configured -10.
    for (double t : {0.0, 3.3, 17.9}) {
      auto lines = u.samples(t);
      ASSERT_EQ(lines.size(), 2u);
      auto w = words(lines[0]);
      ASSERT_EQ(w.size(), c.words) << lines[0];
      EXPECT_EQ(w[0], "SAMPLE");
      EXPECT_EQ(w[1], "1");
      EXPECT_EQ(w[2], "ALL");
      EXPECT_NEAR(std::stoi(w[c.rf_word]) - c.rf_offset, -75, 1.6) << lines[0];
      const int audio = std::stoi(w[c.audio_word]) - c.audio_offset;
      EXPECT_LE(audio, -4) << lines[0];
      EXPECT_GE(audio, -20) << lines[0];
    }
  }
}

// Effects start at the time given to apply and end by themselves. The dropout from t=10 lasts 3
// seconds, so it shows at 11 and is over at 13.5.
TEST(ShureUnit, DropoutClipAndDrainFollowTheTimeline) {
  Unit u = unit_of(R"({"model": "ULXD4D", "ip": "10.0.0.4", "channels": [{"minutes": 100, "full_minutes": 100}, {}]})");
  u.apply(event_of(R"({"kind": "rf_dropout", "ch": 1, "duration": 3})"), 10);
  auto w = words(u.samples(11)[0]);
  EXPECT_EQ(w[3], "XX");
  EXPECT_EQ(w[5], "000");
  EXPECT_NE(words(u.samples(11)[1])[3], "XX");  // the other channel is untouched
  EXPECT_NE(words(u.samples(13.5)[0])[3], "XX");

  // Without ch the clip reaches both channels. Word 5 is audio with offset 50, so 050 means 0
  // dBFS, full scale.
  u.apply(event_of(R"({"kind": "clip", "duration": 2})"), 20);
  EXPECT_EQ(words(u.samples(21)[0])[5], "050");
  EXPECT_EQ(words(u.samples(21)[1])[5], "050");

  // Nothing is outstanding before the drain starts, so the reports at t=80 come from the drain
  // alone.
  EXPECT_TRUE(u.changes(30).empty());
  auto reports = u.apply(event_of(R"({"kind": "battery_drain", "ch": 1, "to_minutes": 0, "over": 100})"), 30);
  EXPECT_TRUE(reports.empty());
  // The drain goes from 100 to 0 minutes between t=30 and t=130, so at 80 half is left: 50
  // minutes, shown as 003 bars. Asking with GET first does not use up the report that changes
  // returns next.
  EXPECT_EQ(joined(u.handle("GET 1 BATT_RUN_TIME", 80).to_sender), "< REP 1 BATT_RUN_TIME 00050 >\r\n");
  EXPECT_EQ(joined(u.changes(80)), "< REP 1 BATT_BARS 003 >\r\n< REP 1 BATT_RUN_TIME 00050 >\r\n");
  EXPECT_TRUE(u.changes(80.5).empty());  // reported once per change
  // Long after the drain ended at t=130 the level stays at zero.
  EXPECT_EQ(joined(u.handle("GET 1 BATT_BARS", 200).to_sender), "< REP 1 BATT_BARS 000 >\r\n");
}

// A stamped unit hides a counter in its meter values: quality minus one counts whole blocks of
// STAMP_RF_STEPS, and the RF level above STAMP_RF_LOW_DBM gives the position inside the block. The
// loop runs one step past STAMP_CYCLE to see the counter return to 0.
TEST(ShureUnit, StampedSamplesWalkThroughTheCycle) {
  Unit u = unit_of(R"({"model": "AD4Q", "ip": "10.0.0.4", "stamp": true})");
  std::vector<Stamp> stamps;
  for (int i = 0; i < STAMP_CYCLE + 1; ++i) {
    // Emptied each round, so the count of four, one per channel, covers this call alone.
    stamps.clear();
    auto lines = u.samples(i * 0.1, &stamps);
    ASSERT_EQ(stamps.size(), 4u);
    const int idx = i % STAMP_CYCLE;
    EXPECT_EQ(stamps[0].idx, idx);
    auto w = words(lines[0]);
    EXPECT_EQ(std::stoi(w[3]), 1 + idx / STAMP_RF_STEPS);
    const int dbm = std::stoi(w[9]) - 120;
    EXPECT_EQ(dbm, STAMP_RF_LOW_DBM + idx % STAMP_RF_STEPS);
    // Inside the quiet band: the meter the client shows stays above the low-RF alert.
    const int meter = (dbm + 95) * 4;
    // On this scale a meter of 25 is -88.75 dBm and 100 is -70 dBm, so whole-number stamps have to
    // stay within -88 to -70.
    EXPECT_GE(meter, 25) << dbm;
    EXPECT_LE(meter, 100) << dbm;
    // The inverse direction: the meter and quality a client sees are enough to recover the
    // counter.
    EXPECT_EQ(stamp_index(meter, 1 + idx / STAMP_RF_STEPS), idx);
    // A quality poll in between tells the same quality as the stream.
    EXPECT_EQ(joined(u.handle("GET 1 QUAL", i * 0.1).to_sender),
              "< REP 1 QUAL 00" + std::to_string(1 + idx / STAMP_RF_STEPS) + " >\r\n");
  }
}

// Each expected text is a fragment searched for in the error, so the path to the bad key is fixed
// while the rest of the wording may change. "Nine char" is one character over the limit of eight;
// a definition is refused for that, whereas a client's SET is cut.
TEST(ShureUnit, BadUnitDefsNameTheKey) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"ip": "10.0.0.1"})", "units[0].model"},
      {R"({"model": "AD4Q"})", "units[0].ip"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "colour": 1})", "units[0].colour: unknown key"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "cid": "xyz"})", "units[0].cid"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "device_id": "a{b}"})", "units[0].device_id"},
      {R"({"model": "ULXD4", "ip": "10.0.0.1", "channels": [{"name": "Nine char"}]})",
       "units[0].channels[0].name: at most 8"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "channels": [{"rf_dbm": 20}]})", "units[0].channels[0].rf_dbm"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "channels": 40})", "units[0].channels"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "bays": 2})", "only chargers have bays"},
      {R"({"model": "ULXD4", "ip": "10.0.0.1", "stamp": true})", "units[0].stamp"},
      {R"({"model": "AD4Q", "ip": "10.0.0.1", "layout": "fancy"})", "units[0].layout"},
  };
  for (const auto& c : cases) {
    try {
      unit_of(c.json);
      // Reached only when no exception came. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// check validates without playing the event. The receiver defines two channels, so ch 3 is out of
// range, and the charger has two bays by default. A kind that belongs to another type of unit is
// refused, and so is an unknown key, which is why "lenght" is misspelled here.
TEST(ShureUnit, EventsAreCheckedAgainstTheUnit) {
  Unit mic = unit_of(AD4Q);
  Unit charger = unit_of(R"({"model": "SBC220", "ip": "10.0.0.7"})");
  EXPECT_NO_THROW(mic.check(event_of(R"({"kind": "rf_dropout", "ch": 2, "duration": 1})")));
  EXPECT_NO_THROW(charger.check(event_of(R"({"kind": "bay", "bay": 2, "present": false})")));
  EXPECT_NO_THROW(charger.check(event_of(R"({"kind": "reboot"})")));
  EXPECT_THROW(mic.check(event_of(R"({"kind": "rf_dropout", "ch": 3})")), ScenarioError);
  EXPECT_THROW(mic.check(event_of(R"({"kind": "explode"})")), ScenarioError);
  EXPECT_THROW(mic.check(event_of(R"({"kind": "mute"})")), ScenarioError);
  EXPECT_THROW(mic.check(event_of(R"({"kind": "clip", "lenght": 3})")), ScenarioError);
  EXPECT_THROW(charger.check(event_of(R"({"kind": "bay", "bay": 3})")), ScenarioError);
  EXPECT_THROW(charger.check(event_of(R"({"kind": "clip"})")), ScenarioError);
  EXPECT_THROW(mic.check(event_of(R"({"kind": "change_address"})")), ScenarioError);
}

// take_messages edits its argument: finished messages are removed and returned, while an
// unfinished one stays for the next read to complete.
TEST(ShureUnit, MessageFramingKeepsPartsAndBoundsTheBuffer) {
  std::string buf = "< GET 1 CHAN_NAME >\r\n< GET MO";
  EXPECT_EQ(take_messages(buf), (std::vector<std::string>{"GET 1 CHAN_NAME"}));
  EXPECT_EQ(buf, "< GET MO");
  buf += "DEL >";
  EXPECT_EQ(take_messages(buf), (std::vector<std::string>{"GET MODEL"}));
  EXPECT_EQ(buf, "");
  // Text without an opening bracket can never become a message, so it is dropped.
  buf = "noise \x01\x02 without brackets";
  EXPECT_TRUE(take_messages(buf).empty());
  EXPECT_EQ(buf, "");
  // An opened message that does not close is discarded at this size, which keeps a client from
  // growing the buffer without end.
  buf = "<" + std::string(5000, 'x');
  EXPECT_TRUE(take_messages(buf).empty());
  EXPECT_EQ(buf, "");
}

// The probe as the client sends it: version 2, service request, 46 bytes, multicast flag,
// XID 1, "en", empty previous responders, the service type, scope "DEFAULT".
std::string probe(const std::string& type) {
  // The body comes first because the header carries the total length. For "service:shure" the body
  // is 4 + 2 + 15 + 9 + 4 = 34 bytes, and the 12 header bytes make 46.
  std::string body;
  auto put2 = [&](size_t v) {
    body.push_back(static_cast<char>(v >> 8));
    body.push_back(static_cast<char>(v & 0xFF));
  };
  put2(2);
  body += "en";
  put2(0);
  put2(type.size());
  body += type;
  put2(7);
  body += "DEFAULT";
  put2(0);
  put2(0);
  const size_t len = 12 + body.size();
  // Bytes 2 to 4 hold the length, 5 and 6 the flags, 7 to 9 the extension offset and 10 to 11 the
  // XID. The top length byte is fixed at 0, enough for messages up to 65535 bytes.
  std::string head = {2, 1, 0, static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), 0x20, 0, 0, 0, 0, 0, 1};
  return head + body;
}

TEST(ShureSlp, AnswersOnlyAWellFormedShureRequest) {
  EXPECT_EQ(probe("service:shure").size(), 46u);
  EXPECT_EQ(probe("service:directory-agent").size(), 56u);
  EXPECT_EQ(shure_request_xid(probe("service:shure")), 1);
  EXPECT_FALSE(shure_request_xid(probe("service:directory-agent")));
  std::string p = probe("service:shure");
  EXPECT_FALSE(shure_request_xid(p.substr(0, 30)));  // length field says 46
  std::string wrong_len = p;
  // Byte 4 is the low byte of the length, so the header now claims 60 bytes for a 46-byte
  // datagram.
  wrong_len[4] = 60;
  EXPECT_FALSE(shure_request_xid(wrong_len));
  std::string big_type = p;
  // The type length sits at bytes 18 and 19, after the header, the language and the empty
  // responder list; 13 becomes 127.
  big_type[19] = 0x7F;  // service type length past the end
  EXPECT_FALSE(shure_request_xid(big_type));
  EXPECT_FALSE(shure_request_xid(std::string(8, '\0')));
  EXPECT_FALSE(shure_request_xid(""));
}

TEST(ShureSlp, ReplyCarriesTheAttributesAndAddressForms) {
  Unit u = unit_of(AD4Q);
  EXPECT_EQ(u.slp_attributes(), "(acn-fctn=AD4Q_RX),(acn-uacn=SL-Rack),(acn-cid=A1B2C3D4-0000-1111-2222-333344445555)");
  const std::string r = slp_reply(7, "10.0.0.5", u.slp_attributes());
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(r[0], 2);  // SLPv2
  EXPECT_EQ(r[1], 2);  // service reply
  // The casts keep bytes of 0x80 and above from being sign-extended into the sum.
  EXPECT_EQ((static_cast<unsigned char>(r[2]) << 16) | (static_cast<unsigned char>(r[3]) << 8) |
                static_cast<unsigned char>(r[4]),
            static_cast<int>(r.size()));
  EXPECT_EQ(r[10], 0);
  EXPECT_EQ(r[11], 7);  // the request's XID
  EXPECT_NE(r.find("service:shure://10.0.0.5"), std::string::npos);
  EXPECT_NE(r.find(u.slp_attributes()), std::string::npos);
  // The explicit size is needed because the literal contains zero bytes, where the string would
  // otherwise end.
  EXPECT_EQ(slp_addr8("10.0.0.5"), std::string("\x0a\x00\x00\x05\x00\x00\x00\x00", 8));
  // Without a cid in the definition that attribute is left out.
  EXPECT_EQ(unit_of(R"({"model": "P10T", "ip": "10.0.0.9", "device_id": "IEM1"})").slp_attributes(),
            "(acn-fctn=P10T_TX),(acn-uacn=IEM1)");
}

}  // namespace
}  // namespace tess::sim::shure
