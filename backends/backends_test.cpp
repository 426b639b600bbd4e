/*
 * Checks the receiver backends without any gear: the demo client's values at fixed times, the JSON
 * text of the typed records, merging and routing across backends, the shared live set, the address
 * rules for discovery and the ordered device table. StubBackend takes the place of gear: a test
 * gives it a JSON status, puts it behind a MultiClient, then reads back its flags and its identify
 * calls. The tests that ask for the current client work on process-wide state, so they reset it
 * before and after. Several checks compare dump() text or key lists, because the order of devices
 * and fields matters there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "backends/channel_record.h"
#include "backends/device_table.h"
#include "backends/fake_client.h"
#include "backends/host_net.h"
#include "backends/live_set.h"
#include "backends/multi_client.h"

namespace tess::backends {
namespace {

// A backend whose status is whatever the test puts in it.
class StubBackend : public Backend {
 public:
  // status() keeps its nullopt default, so this name, handed out by fixed_name(), is what the
  // health entries show and what replace_backend is asked for.
  StubBackend(std::string name, Json devices) : name_(std::move(name)), devices_(std::move(devices)) {}
  // The inherited get_channels, get_meters and device_count are built on this call, so setting
  // fail makes all of them throw as well.
  StatusMap get_status() override {
    if (fail)
      throw std::runtime_error(
          "status failed for a reason that is much longer than eighty characters, so it must be cut short");
    return devices_;
  }
  // Notes each call as "ip:ch", with "-" for a whole device, so the routing test can see which
  // backend was asked and with what.
  bool identify(const std::string& ip, std::optional<int> ch) override {
    identified.push_back(ip + ":" + (ch ? std::to_string(*ch) : "-"));
    return true;
  }
  std::string fixed_name() const override { return name_; }
  void start_polling() override { started = true; }
  void stop_polling() override { stopped = true; }
  // Uses the same online rule as the rest: an offline device with an online channel stays. erase()
  // returns the next position, so the iterator moves on by itself only when a device is kept.
  std::optional<int> purge_offline() override {
    int n = 0;
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (!_dev_online(*it)) {
        it = devices_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Public switches: a test can change or read them through its own shared_ptr while a MultiClient
  // holds the same stub.
  bool fail = false;
  bool started = false;
  bool stopped = false;
  std::vector<std::string> identified;

 private:
  std::string name_;
  Json devices_;
};

// One device with a single channel "1". The two online flags are separate so that a test can build
// a device that is offline itself but has a live channel.
Json device(const std::string& model, bool online, bool channel_online = false) {
  return Json{{"model", model}, {"online", online}, {"channels", {{"1", {{"online", channel_online}}}}}};
}

TEST(FakeClient, ValuesAtFixedTimes) {
  // t = 1000.25: s mod 28 = 20, s mod 18 = 10, s mod 40 = 0, s mod 20 = 0.
  const double t = 1000.25;
  // The time is passed in, so the expected levels can be worked out here with the same formulas
  // instead of depending on the clock.
  Json st = FakeClient::status_at(t);
  ASSERT_EQ(st.size(), 4u);
  std::vector<std::string> ips;
  for (auto& [ip, dev] : st.items()) ips.push_back(ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.10.21.10", "10.10.19.78", "10.10.20.40", "10.10.22.30"}));

  const Json& lead = st["10.10.21.10"]["channels"]["1"];  // i = 0, ch = 1, ph = 1
  // The cast below cuts the fraction off. At this time the record holds 87 for the RF level and 53
  // for the audio level.
  const double rf = 87 + 4 * std::sin(t / 17 + 1) + 1.2 * std::sin(t / 2.6 + 1);
  const double af = 54 + 20 * std::fabs(std::sin(t / 1.9 + 1)) + 8 * std::sin(t / 0.7 + 1.7);
  EXPECT_EQ(lead["rf_level"], static_cast<int>(rf));
  EXPECT_EQ(lead["audio_level"], static_cast<int>(af));
  EXPECT_EQ(lead["frequency"], "507.150 MHz");
  // Whole-number division: an RF level of 87 gives 87 / 20 = 4, plus 1 is 5.
  EXPECT_EQ(lead["q_level"], static_cast<int>(rf) / 20 + 1);
  EXPECT_EQ(lead["battery_runtime"], 360);
  // The AD4D channels have a numeric q_level and no rf_dbm; the ULXD4Q and SLXD4 channels have it
  // the other way round, with "N/A" as q_level.
  EXPECT_FALSE(lead.contains("rf_dbm"));

  const Json& guitar = st["10.10.19.78"]["channels"]["1"];  // ph = 3
  EXPECT_EQ(guitar["battery"], 1);
  EXPECT_EQ(guitar["battery_runtime"], 90);
  EXPECT_EQ(guitar["q_level"], "N/A");
  EXPECT_EQ(guitar["antenna"], "AX");
  EXPECT_EQ(guitar["frequency"], "509.150 MHz");
  const int g_rf = guitar["rf_level"];
  // nearbyint rounds halves to the even neighbour in the default mode, so a plain round() would
  // not match. A level of 82 gives -95 + 20.5 = -74.5, which becomes -74; 86 gives -73.5, which is
  // also -74.
  EXPECT_EQ(guitar["rf_dbm"], static_cast<int>(std::nearbyint(-95 + g_rf / 100.0 * 25)));

  const Json& iem2 = st["10.10.20.40"]["channels"]["2"];
  EXPECT_EQ(iem2["frequency"], "562.400 MHz");
  EXPECT_EQ(iem2["on_air"], false);  // s mod 20 < 5
  // In-ear channels keep the battery member but fill it with the text "N/A", so a reader has to
  // check the type before using it as a number.
  EXPECT_EQ(iem2["battery"], "N/A");
  EXPECT_TRUE(st["10.10.22.30"]["online"]);
}

TEST(FakeClient, ScriptedEpisodes) {
  // s = 1008: mod 28 = 0 (Keys drop-out), mod 18 = 0 (Guitar clipping), mod 40 = 8, mod 20 = 8.
  Json st = FakeClient::status_at(1008.5);
  const Json& keys = st["10.10.19.78"]["channels"]["2"];
  // The drop-out swings between 7 and 15, far below the usual eighties. At 1008.5 it gives 10,
  // which in turn puts rf_dbm at -92.
  EXPECT_EQ(keys["rf_level"], static_cast<int>(11 + 4 * std::sin(3 * 1008.5)));
  EXPECT_EQ(keys["antenna"], "XX");
  // A lower bound is enough here, because the exact clipped value, 97, is held by the byte
  // comparison in the next test.
  EXPECT_GE(st["10.10.19.78"]["channels"]["1"]["audio_level"].get<int>(), 97);
  // s mod 20 is 8 here, past the first five seconds in which this channel is off air.
  EXPECT_TRUE(st["10.10.20.40"]["channels"]["2"]["on_air"]);
  // s = 1030: the SLXD4 is offline, channels with it, rf_dbm still carried.
  st = FakeClient::status_at(1030.0);
  // s mod 40 is 30 here, while at 0 and 8 the same unit was online. Device and channel must go
  // offline together, or the any-channel rule would still count the device as online.
  EXPECT_FALSE(st["10.10.22.30"]["online"]);
  EXPECT_FALSE(st["10.10.22.30"]["channels"]["1"]["online"]);
  // An offline channel keeps its last members, so a reader must go by the online flag and not by
  // whether a level is there.
  EXPECT_TRUE(st["10.10.22.30"]["channels"]["1"].contains("rf_dbm"));
}

// The demo's records, typed now, keep the exact bytes they had as hand-built JSON: s = 1000
// (second in-ear channel off air), 1008 (RF drop-out and clipping), 1030 (SLXD4 offline).
TEST(FakeClientTest, TypedRecordsKeepTheirBytes) {
  // Each case pairs a time with the whole status text. The quarter and half seconds matter: the
  // episodes go by the whole second, but the levels move with the exact time.
  const std::pair<double, const char*> cases[] = {
      {1000.25,
       R"j({"10.10.21.10":{"ip":"10.10.21.10","model":"AD4D","device_id":"AD4D A","online":true,"channels":{"1":{"name":"Lead Vox","frequency":"507.150 MHz","online":true,"rf_level":87,"audio_level":53,"battery":4,"battery_runtime":360,"q_level":5},"2":{"name":"Harmony Vox","frequency":"508.150 MHz","online":true,"rf_level":83,"audio_level":64,"battery":4,"battery_runtime":360,"q_level":5}}},"10.10.19.78":{"ip":"10.10.19.78","model":"ULXD4Q","device_id":"ULXD4Q","online":true,"channels":{"1":{"name":"Guitar Vox","frequency":"509.150 MHz","online":true,"rf_level":82,"audio_level":81,"battery":1,"battery_runtime":90,"q_level":"N/A","rf_dbm":-74,"antenna":"AX"},"2":{"name":"Keys Vox","frequency":"510.150 MHz","online":true,"rf_level":86,"audio_level":63,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-74,"antenna":"XB"},"3":{"name":"Bass Vox","frequency":"511.150 MHz","online":true,"rf_level":90,"audio_level":55,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-72,"antenna":"XB"}}},"10.10.20.40":{"ip":"10.10.20.40","model":"P10T","device_id":"PSM1000 Rack","online":true,"channels":{"1":{"name":"Mix Left","frequency":"561.400 MHz","iem":true,"on_air":true,"tx_power":"100 mW","battery":"N/A","q_level":"N/A","online":true},"2":{"name":"Mix Right","frequency":"562.400 MHz","iem":true,"on_air":false,"tx_power":"100 mW","battery":"N/A","q_level":"N/A","online":true}}},"10.10.22.30":{"ip":"10.10.22.30","model":"SLXD4","device_id":"SLXD4 B","online":true,"channels":{"1":{"name":"Host Mic","frequency":"513.150 MHz","online":true,"rf_level":88,"audio_level":73,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-73}}}})j"},
      {1008.5,
       R"j({"10.10.21.10":{"ip":"10.10.21.10","model":"AD4D","device_id":"AD4D A","online":true,"channels":{"1":{"name":"Lead Vox","frequency":"507.150 MHz","online":true,"rf_level":83,"audio_level":65,"battery":4,"battery_runtime":360,"q_level":5},"2":{"name":"Harmony Vox","frequency":"508.150 MHz","online":true,"rf_level":83,"audio_level":66,"battery":4,"battery_runtime":360,"q_level":5}}},"10.10.19.78":{"ip":"10.10.19.78","model":"ULXD4Q","device_id":"ULXD4Q","online":true,"channels":{"1":{"name":"Guitar Vox","frequency":"509.150 MHz","online":true,"rf_level":86,"audio_level":97,"battery":1,"battery_runtime":90,"q_level":"N/A","rf_dbm":-74,"antenna":"AX"},"2":{"name":"Keys Vox","frequency":"510.150 MHz","online":true,"rf_level":10,"audio_level":72,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-92,"antenna":"XX"},"3":{"name":"Bass Vox","frequency":"511.150 MHz","online":true,"rf_level":90,"audio_level":67,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-72,"antenna":"XB"}}},"10.10.20.40":{"ip":"10.10.20.40","model":"P10T","device_id":"PSM1000 Rack","online":true,"channels":{"1":{"name":"Mix Left","frequency":"561.400 MHz","iem":true,"on_air":true,"tx_power":"100 mW","battery":"N/A","q_level":"N/A","online":true},"2":{"name":"Mix Right","frequency":"562.400 MHz","iem":true,"on_air":true,"tx_power":"100 mW","battery":"N/A","q_level":"N/A","online":true}}},"10.10.22.30":{"ip":"10.10.22.30","model":"SLXD4","device_id":"SLXD4 B","online":true,"channels":{"1":{"name":"Host Mic","frequency":"513.150 MHz","online":true,"rf_level":84,"audio_level":72,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-74}}}})j"},
      {1030.75,
       R"j({"10.10.21.10":{"ip":"10.10.21.10","model":"AD4D","device_id":"AD4D A","online":true,"channels":{"1":{"name":"Lead Vox","frequency":"507.150 MHz","online":true,"rf_level":84,"audio_level":48,"battery":4,"battery_runtime":360,"q_level":5},"2":{"name":"Harmony Vox","frequency":"508.150 MHz","online":true,"rf_level":86,"audio_level":66,"battery":4,"battery_runtime":360,"q_level":5}}},"10.10.19.78":{"ip":"10.10.19.78","model":"ULXD4Q","device_id":"ULXD4Q","online":true,"channels":{"1":{"name":"Guitar Vox","frequency":"509.150 MHz","online":true,"rf_level":89,"audio_level":79,"battery":1,"battery_runtime":90,"q_level":"N/A","rf_dbm":-73,"antenna":"AX"},"2":{"name":"Keys Vox","frequency":"510.150 MHz","online":true,"rf_level":89,"audio_level":59,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-73,"antenna":"XB"},"3":{"name":"Bass Vox","frequency":"511.150 MHz","online":true,"rf_level":87,"audio_level":61,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-73,"antenna":"XB"}}},"10.10.20.40":{"ip":"10.10.20.40","model":"P10T","device_id":"PSM1000 Rack","online":true,"channels":{"1":{"name":"Mix Left","frequency":"561.400 MHz","iem":true,"on_air":true,"tx_power":"100 mW","battery":"N/A","q_level":"N/A","online":true},"2":{"name":"Mix Right","frequency":"562.400 MHz","iem":true,"on_air":true,"tx_power":"100 mW","battery":"N/A","q_level":"N/A","online":true}}},"10.10.22.30":{"ip":"10.10.22.30","model":"SLXD4","device_id":"SLXD4 B","online":false,"channels":{"1":{"name":"Host Mic","frequency":"513.150 MHz","online":false,"rf_level":84,"audio_level":67,"battery":4,"battery_runtime":360,"q_level":"N/A","rf_dbm":-74}}}})j"},
  };
  // Text is compared, so a moved field or a number written in another form fails too. The streamed
  // t names the failing case.
  for (const auto& [t, want] : cases) EXPECT_EQ(FakeClient::status_at(t).dump(), want) << t;
}

TEST(ChannelRecord, ToJsonWritesEachFormInItsLayout) {
  ChannelRecord r;
  // Set to false, which is not the same as unset: the member is written as false, whereas an unset
  // one would be missing from the text.
  r.online = false;
  r.name = "Vox";
  // An explicit null is carried and written as null; a Num that was never given a value is left
  // out. N/A on the next line is a third state, written as text.
  r.rf_level = Num::null();
  r.battery = Num::na();
  r.audio_level = 40;
  r.rf_dbm = Num::real(-71.5);
  r.warnings = Json::array({"Low"});
  // Values in extra have no Field, so a layout cannot place them; they follow the typed members.
  r.extra["_seen"] = 3;
  // Table order without a layout; unset members are not carried, the private values come last.
  EXPECT_EQ(to_json(r).dump(),
            R"({"name":"Vox","online":false,"rf_level":null,"rf_dbm":-71.5,"audio_level":40,"battery":"N/A",)"
            R"("warnings":["Low"],"_seen":3})");
  // A layout goes first (a repeat is written once); the members it leaves out follow in table order.
  const Field layout[] = {Field::battery, Field::online, Field::battery, Field::time_to_full};
  // time_to_full is named in the layout but unset in r, so it takes no place. The second battery
  // is skipped, which leaves battery and online in front.
  EXPECT_EQ(to_json(r, layout).dump(),
            R"({"battery":"N/A","online":false,"name":"Vox","rf_level":null,"rf_dbm":-71.5,"audio_level":40,)"
            R"("warnings":["Low"],"_seen":3})");
  // With nothing set, not even online appears, so a default channel record adds no members.
  EXPECT_EQ(to_json(ChannelRecord{}).dump(), "{}");

  // cid and serial are left unset on purpose: the key list below shows that they are dropped while
  // vendor keeps its place before online.
  DeviceRecord d{.ip = "10.0.0.9", .model = "EM", .device_id = "Rx", .vendor = "Sennheiser"};
  d.channels.emplace_back("1", r);
  const Json dj = to_json(d);
  std::vector<std::string> keys;
  for (const auto& [k, v] : dj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "model", "device_id", "vendor", "online", "channels"}));
  EXPECT_EQ(dj["channels"]["1"], to_json(r));
  // The device's own flag is still false and so is its one channel. Setting just the channel's
  // flag then makes the device count as online, in the typed form and in the JSON made from it.
  EXPECT_FALSE(_dev_online(d));
  d.channels[0].second.online = true;
  EXPECT_TRUE(_dev_online(d));
  EXPECT_TRUE(_dev_online(to_json(d)));
}

// Every case is put to both overloads, once with the typed records and once with their JSON, so
// the two cannot drift apart. The last case fixes the precedence: "psm300" is matched without
// regard to case, and its in-ear model wins over the charge_percent that would make it a charger.
TEST(ChannelRecord, TypedCardKindFollowsTheSameRule) {
  struct Case {
    const char *model, *device_id;
    bool iem, bay;
    const char* kind;
  } cases[] = {
      {"P10T", "", false, false, "iem"},
      {"ULXD4", "", true, false, "iem"},
      {"SBC220", "", false, false, "charger"},
      {"AD4Q", "", false, true, "charger"},
      {"X", "Rack charger", false, false, "charger"},
      {"ULXD4", "", false, false, "mic"},
      {"psm300", "", false, true, "iem"},
  };
  for (const auto& c : cases) {
    DeviceRecord d{.ip = "a", .model = c.model, .device_id = c.device_id};
    ChannelRecord ch;
    // The members are set just for the cases that need them, so the others also test how unset
    // values are read.
    if (c.iem) ch.iem = true;
    if (c.bay) ch.charge_percent = 50;
    EXPECT_EQ(card_kind(d, ch), c.kind) << c.model;
    EXPECT_EQ(card_kind(to_json(d), to_json(ch)), c.kind) << c.model;
  }
}

// The JSON here is minimal, mostly without a device_id and with empty channel records, so the
// lookups must cope with missing members. "Rack charger" shows that the device's own name counts
// as well as its model.
TEST(ChannelRecord, CardKindAndDbfs) {
  struct Case {
    Json dev, ch;
    const char* kind;
  } cases[] = {
      {{{"model", "P10T"}}, Json::object(), "iem"},
      {{{"model", "ULXD4"}}, {{"iem", true}}, "iem"},
      {{{"model", "SBC220"}}, Json::object(), "charger"},
      {{{"model", "AD4Q"}}, {{"charge_percent", 50}}, "charger"},
      {{{"model", "X"}, {"device_id", "Rack charger"}}, Json::object(), "charger"},
      {{{"model", "ULXD4"}}, Json::object(), "mic"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_kind(c.dev, c.ch), c.kind) << c.dev.dump();

  // The scale is half a dB per step with 100 at the top: 40 / 2 - 50 = -30, 100 / 2 - 50 = 0 and
  // 41 / 2 - 50 = -29.5.
  EXPECT_EQ(audio_dbfs({{"audio_level", 40}}), -30.0);
  EXPECT_EQ(audio_dbfs({{"audio_level", 100}}), 0.0);
  EXPECT_EQ(audio_dbfs({{"audio_level", 41}}), -29.5);
  // No dBFS value comes back when the level is marked raw, or when it is a boolean or null; JSON
  // booleans do not count as numbers.
  EXPECT_FALSE(audio_dbfs({{"audio_level", 40}, {"audio_raw", true}}));
  EXPECT_FALSE(audio_dbfs({{"audio_level", true}}));
  EXPECT_FALSE(audio_dbfs({{"audio_level", nullptr}}));
}

TEST(MultiClient, MergeRoutingHealthAndPurge) {
  auto a =
      std::make_shared<StubBackend>("A", Json{{"10.0.0.1", device("A1", true)}, {"10.0.0.2", device("A2", false)}});
  auto b = std::make_shared<StubBackend>(
      "B", Json{{"10.0.0.1", device("B1", true)}, {"10.0.0.3", device("B3", false, true)}});
  // The null entry is dropped on the way in, so the list holds two backends and the code that
  // walks it meets no empty pointer.
  MultiClient mc({a, nullptr, b});
  ASSERT_EQ(mc.backends()->size(), 2u);

  Json merged = mc.get_status();
  EXPECT_EQ(merged["10.0.0.1"]["model"], "B1");  // later backend wins
  EXPECT_EQ(merged.size(), 3u);

  // No backend reports this address, so no one is asked and the answer is false.
  EXPECT_FALSE(mc.identify("10.9.9.9", std::nullopt));
  EXPECT_TRUE(mc.identify("10.0.0.3", 2));
  EXPECT_TRUE(a->identified.empty());
  EXPECT_EQ(b->identified, std::vector<std::string>{"10.0.0.3:2"});
  EXPECT_FALSE(mc.set_channel_name("10.0.0.1", 1, "x"));  // nobody offers name writing

  // From here A throws in get_status. The merge must survive that and still deliver B's devices.
  a->fail = true;
  merged = mc.get_status();
  EXPECT_TRUE(merged.contains("10.0.0.3"));
  auto health = mc.backend_status();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0]["name"], "A");
  // A failed backend gets a name and an error and nothing else, and the error text is cut to 80
  // characters.
  EXPECT_EQ(health[0].size(), 2u);
  EXPECT_EQ(health[0]["error"].get<std::string>().size(), 80u);
  EXPECT_EQ(health[1], (Json{{"name", "B"}, {"configured", true}, {"connected", 2}, {"devices", 2}}));
  a->fail = false;

  // 10.0.0.2 is offline; 10.0.0.3 is offline itself but has an online channel.
  EXPECT_EQ(mc.purge_offline(), 1);
  EXPECT_FALSE(mc.get_status().contains("10.0.0.2"));
  EXPECT_TRUE(mc.get_status().contains("10.0.0.3"));
}

// Every "ip:ch" of a status map, in map order.
std::vector<std::string> channel_keys(const Json& status) {
  std::vector<std::string> out;
  for (const auto& [ip, dev] : status.items()) {
    // value() returns a copy and items() refers to the object it was called on, so a named local
    // keeps that copy alive for the loop. A device without channels adds no keys.
    const Json chans = dev.value("channels", Json::object());
    for (const auto& [chn, ch] : chans.items()) out.push_back(ip + ":" + chn);
  }
  return out;
}

TEST(MultiClient, APickCopiesOnlyThePickedChannelsWithTheirDevices) {
  // Each channel gets ten times its number as rf_level, so "2" has 20 and a mix-up between
  // channels shows in the comparison.
  auto chans = [](std::initializer_list<const char*> ns) {
    Json c = Json::object();
    for (const char* n : ns) c[n] = {{"online", true}, {"rf_level", std::atoi(n) * 10}};
    return c;
  };
  auto a = std::make_shared<StubBackend>("A", Json{{"10.0.0.1", {{"model", "A1"}, {"channels", chans({"1", "2"})}}},
                                                   {"10.0.0.2", {{"model", "A2"}, {"channels", chans({"1"})}}}});
  auto b = std::make_shared<StubBackend>(
      "B",
      Json{{"10.0.0.3", {{"model", "B3"}, {"channels", chans({"1", "2", "3"})}}}, {"10.0.0.4", {{"model", "B4"}}}});
  MultiClient mc({a, b});
  // The full merged status serves as the reference: what a pick returns must equal the same
  // entries in here.
  const Json all = mc.get_status();
  struct Case {
    ChannelPick pick;
    std::vector<std::string> keys;  // what comes back
    size_t devices;
  };
  const std::vector<Case> cases = {
      {{}, {}, 0},
      {{{"10.0.0.1", {"2"}}}, {"10.0.0.1:2"}, 1},
      {{{"10.0.0.1", {"1", "9"}}, {"10.0.0.9", {"1"}}}, {"10.0.0.1:1"}, 1},  // unknown ones left out
      {{{"10.0.0.3", {"3", "1"}}, {"10.0.0.2", {"1"}}}, {"10.0.0.2:1", "10.0.0.3:3", "10.0.0.3:1"}, 2},
      {{{"10.0.0.1", {}}, {"10.0.0.4", {"1"}}}, {}, 2},  // the device record comes without channels
  };
  for (const auto& c : cases) {
    const Json got = mc.get_channels(c.pick);
    EXPECT_EQ(channel_keys(got), c.keys) << got.dump();
    EXPECT_EQ(got.size(), c.devices) << got.dump();
    for (const auto& [ip, dev] : got.items()) {
      // The device's other members travel with the picked channels, so a sampler can still tell
      // the model.
      EXPECT_EQ(dev["model"], all[ip]["model"]);
      const Json chans = dev.value("channels", Json::object());
      for (const auto& [chn, ch] : chans.items()) EXPECT_EQ(ch, all[ip]["channels"][chn]);
    }
  }
  a->fail = true;  // a failing backend leaves the others' part
  // A's picked channel is missing from the answer without an error, and B's is still there.
  EXPECT_EQ(channel_keys(mc.get_channels({{"10.0.0.1", {"1"}}, {"10.0.0.3", {"2"}}})),
            std::vector<std::string>{"10.0.0.3:2"});
}

// The meter table: online channels only (the alert rules' reading of "online"), numbers kept,
// anything else 0 or null; merged across backends as the status maps merge (a later backend
// takes an address whole, in its first place).
TEST(MultiClient, MetersFollowTheOnlineRuleAndTheMerge) {
  // Channel 3 is online because a non-empty text counts as true, but its "N/A" and its boolean are
  // no numbers and become 0. Channels 2 and 5 are offline by a zero and by a missing flag, and 6
  // is no record, so the three get no row.
  auto a = std::make_shared<StubBackend>("A", Json::parse(R"({
    "10.0.0.1": {"channels": {
      "1": {"online": true, "audio_level": 40, "rf_level": 80, "rf_dbm": -60},
      "2": {"online": 0, "audio_level": 30},
      "3": {"online": "yes", "audio_level": "N/A", "rf_level": true},
      "4": {"online": 1.5, "rf_dbm": -70.5},
      "5": {"audio_level": 20},
      "6": "not a record"}},
    "10.0.0.2": {"model": "no channels"},
    "10.0.0.5": 7,
    "10.0.0.6": {"channels": {"1": {"online": true, "audio_level": 11}}}})"));
  auto b = std::make_shared<StubBackend>("B", Json::parse(R"({
    "10.0.0.6": {"channels": {"2": {"online": true, "rf_level": 5}}},
    "10.0.0.3": {"channels": {"1": {"online": false}}}})"));
  MultiClient mc({a, b});
  const Json want = Json::parse(R"({
    "10.0.0.1": {"1": [40, 80, -60], "3": [0, 0, null], "4": [0, 0, -70.5]},
    "10.0.0.2": {}, "10.0.0.5": {}, "10.0.0.6": {"2": [0, 5, null]}, "10.0.0.3": {}})");
  EXPECT_EQ(mc.get_meters(), want) << mc.get_meters().dump();
  EXPECT_EQ(mc.get_meters().dump(), want.dump()) << "order";
  // Merging the backends' meter tables must give the same as taking the meters of the merged
  // status. A backend that overrides get_meters has to keep to this.
  EXPECT_EQ(meter_rows(mc.get_status()), mc.get_meters());
  a->fail = true;  // a failing backend leaves the others' part
  EXPECT_EQ(mc.get_meters(), Json::parse(R"({"10.0.0.6": {"2": [0, 5, null]}, "10.0.0.3": {}})"));
}

TEST(MultiClient, ReplaceBackendKeepsPositionRemovesAndAppends) {
  auto a = std::make_shared<StubBackend>("A", Json::object());
  auto b = std::make_shared<StubBackend>("B", Json::object());
  auto c = std::make_shared<StubBackend>("C", Json::object());
  MultiClient mc({a, b});
  // Keeps hold of the current list, to show further down that a replacement makes a new list and
  // leaves this one as it was.
  auto before = mc.backends();
  // The name picks the slot to replace; the newcomer takes that slot even though its own name is
  // "C". The old backend is told to stop polling.
  mc.replace_backend("A", c);
  EXPECT_TRUE(a->stopped);
  EXPECT_EQ((*mc.backends())[0], c);
  EXPECT_EQ((*before)[0], a);  // a reader keeps the list it took
  // A null replacement removes the entry, so the list gets shorter and holds no gap.
  mc.replace_backend("B", nullptr);
  EXPECT_EQ(mc.backends()->size(), 1u);
  auto d = std::make_shared<StubBackend>("D", Json::object());
  // No backend is called "D", so there is no slot to take and the new one goes to the end.
  mc.replace_backend("D", d);
  EXPECT_EQ(mc.backends()->back(), d);
}

TEST(LiveSet, FourThreadsBuildTheLiveSetOnce) {
  std::atomic<int> built{0};
  // The builder sleeps for 50 ms so that the other threads arrive while the first is still
  // building; without that pause a missing lock could go unnoticed.
  reset_for_tests([&] {
    ++built;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::make_shared<MultiClient>(MultiClient::List{});
  });
  std::vector<std::thread> threads;
  std::vector<Backend*> seen(4);
  // i is captured by value because the loop goes on changing it. Each thread writes its own
  // element of seen, so the vector needs no lock, and the joins come before it is read.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &current_client(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(live_builds(), 1);
  // Equal addresses show that the threads share one object, not four equal ones.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);

  // Demo mode hands out a different client but leaves the live set in place: switching back
  // returns the very same object.
  set_demo(true);
  EXPECT_NE(&current_client(), seen[0]);
  EXPECT_TRUE(backends_status().empty());  // demo mode, though the live set exists
  set_demo(false);
  EXPECT_EQ(&current_client(), seen[0]);
  // The builder above refers to the local counter, so it must not run after this test returns.
  reset_for_tests();
}

TEST(LiveSet, DemoOnlyNeverBuildsTheLiveSet) {
  reset_for_tests();
  // Demo mode is switched on before the first request for a client, since a request in live mode
  // would build the live set and spoil the count of 0.
  set_demo(true);
  for (int i = 0; i < 3; ++i) current_client().get_status();
  EXPECT_EQ(live_builds(), 0);
  EXPECT_TRUE(backends_status().empty());
  reset_for_tests();
}

TEST(LiveSet, EnvFileLastShureLineWins) {
  // Blanks around the line are stripped and the last match wins, but the value stays one text,
  // comma and inner space included; splitting is left to shure_addresses.
  EXPECT_EQ(env_file_shure_ips("# x\n  SHURE_IPS=10.0.0.1 \nOTHER=1\nSHURE_IPS=10.0.0.2, 10.0.0.3\n"),
            "10.0.0.2, 10.0.0.3");
  // The name must match in full up to the equals sign. Without a match the answer is an empty
  // text.
  EXPECT_EQ(env_file_shure_ips("SHURE_IPSX=1\n"), "");
  setenv("SHURE_IPS", " 10.0.0.5 , ,10.0.0.6", 1);
  // Each piece is trimmed and the blank one between the two commas is dropped.
  EXPECT_EQ(shure_addresses(), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // The variable belongs to the whole process, so it is removed again before other tests run.
  unsetenv("SHURE_IPS");
}

}  // namespace
}  // namespace tess::backends

namespace tess::backends {
namespace {

TEST(HostNet, OwnAddressesTheirNetworksAndTheSweep) {
  // The system's answers are replaced by functions, so the result does not depend on the machine
  // that runs the test.
  NetEnv env;
  env.adapter_addrs = [] { return std::vector<std::string>{"10.10.1.1", "169.254.7.9", "10.10.1.1", "bad"}; };
  env.local_ifaces = [] { return std::vector<Adapter>{{"192.168.9.9", 24, "wired", "never asked"}}; };
  env.host_name_addrs = [] { return std::vector<std::string>{"127.0.1.1", "192.168.5.20"}; };
  const auto own = own_ipv4_addrs(env);
  // Loopback comes first, then the adapter addresses, then those of the host name. The repeat and
  // the unreadable "bad" are dropped, and the adapter list is not used while adapter_addrs
  // answers.
  EXPECT_EQ(own, (std::vector<std::string>{"127.0.0.1", "10.10.1.1", "169.254.7.9", "127.0.1.1", "192.168.5.20"}));
  // Loopback and link-local networks are never swept.
  EXPECT_EQ(own_subnets24(own), (std::vector<std::string>{"10.10.1", "192.168.5"}));
  const auto hosts = sweep_hosts(own_subnets24(own), own);
  EXPECT_EQ(hosts.size(), 2u * 254 - 2);  // our own two addresses are left out
  EXPECT_EQ(hosts.front(), "10.10.1.2");
  EXPECT_EQ(hosts.back(), "192.168.5.254");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "192.168.5.20"), 0);
  // Without adapter addresses the adapters' own addresses count.
  env.adapter_addrs = nullptr;
  // Index 0 is still the loopback address, so the adapter's address is looked for at index 1.
  EXPECT_EQ(own_ipv4_addrs(env)[1], "192.168.9.9");
}

TEST(HostNet, DiscoveryRunsOnEveryPrivateAdapter) {
  // The pairs sit on both sides of the limits: 172.16 to 172.31 is private, 172.15 and 172.32 are
  // not. Link-local counts as private here although the sweep leaves it out; loopback and
  // unreadable text do not count.
  const struct {
    const char* ip;
    bool priv;
  } cases[] = {{"10.0.0.1", true},    {"172.16.0.1", true},  {"172.31.255.1", true},   {"172.32.0.1", false},
               {"172.15.9.9", false}, {"192.168.1.5", true}, {"192.169.1.5", false},   {"169.254.3.3", true},
               {"127.0.0.1", false},  {"8.8.8.8", false},    {"not an address", false}};
  for (const auto& c : cases) EXPECT_EQ(_private_ipv4(c.ip), c.priv) << c.ip;
  NetEnv env;
  // The Wi-Fi adapter with the default route is listed first by the system; the gear's wired
  // adapter and a link-local one follow; a public address is left out.
  env.local_ifaces = [] {
    return std::vector<Adapter>{{"192.168.50.7", 24, "wifi", "wlan0"},
                                {"10.10.1.1", 24, "wired", "eth0"},
                                {"169.254.9.1", 16, "wired", "eth1"},
                                {"203.0.113.4", 24, "wired", "eth2"}};
  };
  // The system's order is kept, so the wired adapter stays second and is still used for discovery.
  EXPECT_EQ(discovery_addrs(env), (std::vector<std::string>{"192.168.50.7", "10.10.1.1", "169.254.9.1"}));
  // Once adapter_addrs is set, its addresses take the place of the adapter list: the repeat is
  // merged, loopback is left out and the Wi-Fi address is gone.
  env.adapter_addrs = [] { return std::vector<std::string>{"10.10.1.1", "10.10.1.1", "127.0.0.1"}; };
  EXPECT_EQ(discovery_addrs(env), (std::vector<std::string>{"10.10.1.1"}));
}

// Table order is first-seen order, kept across changes and lost with a removal; what rides
// along changes in the same hold.
TEST(DeviceTableTest, KeepsFirstSeenOrder) {
  struct Row {
    bool online = false;
  };
  struct Seen {
    int adds = 0;
  };
  DeviceTable<Row, Seen> table;
  const std::vector<std::pair<std::string, bool>> adds = {
      {"10.0.0.3", true}, {"10.0.0.1", false}, {"10.0.0.3", false}, {"10.0.0.2", true}, {"10.0.0.1", true}};
  for (const auto& add : adds)
    table.with([&](auto& rows) {
      // add_new returns the row and whether it is new. The flag counts as 1 or 0, so five calls
      // add up to three.
      auto [row, fresh] = rows.add_new(add.first);
      row.online = add.second;
      rows.extra.adds += fresh;
    });
  const auto listed = [&] {
    return table.with([](const auto& rows) {
      // The rows are copied into a plain list within the hold, so no reference into the table is
      // used after with() returns.
      std::vector<std::string> out;
      rows.each([&](const std::string& ip, const Row& r) { out.push_back(ip + (r.online ? "+" : "-")); });
      return out;
    });
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"10.0.0.3-", "10.0.0.1+", "10.0.0.2+"}));
  EXPECT_EQ(table.with([](auto& rows) { return rows.extra.adds; }), 3);
  EXPECT_EQ(
      table.with([](auto& rows) { return rows.erase_if([](const std::string&, const Row& r) { return !r.online; }); }),
      1u);
  EXPECT_FALSE(table.with([](auto& rows) { return rows.erase("10.0.0.3"); }));
  table.with([](auto& rows) { rows.add("10.0.0.3"); });
  EXPECT_EQ(listed(), (std::vector<std::string>{"10.0.0.1+", "10.0.0.2+", "10.0.0.3-"}));
  // Erasing and looking up happen in one hold, so no other thread could add the address back in
  // between.
  EXPECT_TRUE(table.with([](auto& rows) { return rows.erase("10.0.0.1") && !rows.contains("10.0.0.1"); }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"10.0.0.2+", "10.0.0.3-"}));
}

// The live set is built from the family list in its order; a family that cannot be made here
// is left out and the others still run. Without gear backends the set is empty.
TEST(LiveSet, BuiltFromTheFamilies) {
  auto a = std::make_shared<StubBackend>("A", Json::object());
  auto c = std::make_shared<StubBackend>("C", Json::object());
  // B's maker throws, and its lambda spells out the return type because a body that just throws
  // would be deduced as void.
  const std::vector<Family> list = {{"A", [&] { return a; }},
                                    {"B", []() -> std::shared_ptr<Backend> { throw std::runtime_error("no port"); }},
                                    {"C", [&] { return c; }}};
  auto live = make_live_client(list);
  std::vector<std::string> names;
  // The names show that C moved up behind A without a gap; the next check shows that the survivors
  // were also started.
  for (const auto& b : *live->backends()) names.push_back(backend_name(*b));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(a->started && c->started);
  std::vector<std::string> families_named;
  for (const auto& f : families()) families_named.push_back(f.name);
  // The order is part of the contract: when two backends report one address, the later one wins
  // the merge.
  EXPECT_EQ(families_named, (std::vector<std::string>{"Shure", "Sennheiser SSC", "Sennheiser G3", "Sennheiser 3000"}));
  // The default list is built just where gear backends are switched off, so this test does not
  // start real ones.
  if (!gear_backends_enabled()) EXPECT_TRUE(make_live_client()->backends()->empty());
}

}  // namespace
}  // namespace tess::backends
