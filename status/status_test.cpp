/*
 * Drives the status, integration and meter routes through fake requests against one fixed rig and
 * checks the replies. The fixture gives each test a fresh data folder, puts the rig behind a real
 * MultiClient and turns both reply caches off, so a change to the rig shows in the next poll.
 * Tests of the caches open a long window themselves and close it afterwards. Much of the state
 * involved is process-wide, hence the resets around the tests. The rig counts its reads, which
 * shows whether a reply came from the gear or from a cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/device_identity.h"
#include "backends/live_set.h"
#include "backends/multi_client.h"
#include "core/data_folder.h"
#include "http/fake_request.h"
#include "http/module.h"
#include "http/pairing.h"
#include "http/route_table.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_logger.h"
#include "monitor/thresholds.h"
#include "show/annotations.h"
#include "show/current_file.h"
#include "show/key_moves.h"
#include "show/photos.h"
#include "status/status_payload.h"

namespace tess::status {
namespace {

namespace fs = std::filesystem;

// A rig that stands still, so two polls see the same data.
class StillBackend : public backends::Backend {
 public:
  // Counted apart from the meter reads, so a test can tell a copy of the whole table from a read
  // of the meters alone.
  backends::StatusMap get_status() override {
    ++reads;
    return map;
  }
  backends::MeterMap get_meters() override {
    ++meter_reads;
    return backends::meter_rows(map);
  }
  bool identify(const std::string&, std::optional<int>) override { return true; }
  // With a health entry of its own, as the receiver backends have: no table read for it.
  std::optional<Json> status() override { return health ? std::optional<Json>(Json{{"name", "still"}}) : std::nullopt; }
  // Tests edit this between polls to play a change at the gear.
  Json map;
  std::atomic<int> reads{0};
  std::atomic<int> meter_reads{0};
  bool health = false;
};

// Four channels on three devices, with awkward values on purpose: a placeholder frequency, a null
// level, a text and a bool as battery, and a runtime outside the accepted range. Expected cards
// and meters below follow from these values.
const char* RIG = R"({
  "10.0.0.5": {"ip": "10.0.0.5", "model": "ULXD4Q", "online": true, "channels": {
    "1": {"name": "Vox", "online": true, "frequency": "---.--- MHz", "rf_level": null, "audio_level": 40,
          "battery": "N/A", "battery_runtime": 65535, "rf_dbm": -70},
    "2": {"name": "Gtr", "online": false, "frequency": "512.100 MHz", "rf_level": 80, "audio_level": 10,
          "battery": true, "battery_runtime": 120}}},
  "10.0.0.9": {"ip": "10.0.0.9", "model": "P10T", "online": true, "channels": {
    "1": {"name": "IEM A", "online": true, "iem": true, "frequency": "560.400 MHz", "battery": "N/A"}}},
  "10.0.0.7": {"ip": "10.0.0.7", "model": "SBC220", "online": true, "channels": {
    "1": {"name": "Bay 1", "online": true, "charge_status": "FULL", "charge_percent": 100, "battery": 5}}}
})";

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tess_status_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_data_dir(dir_);
    core::set_resource_dir(TESS_SOURCE_DIR);
    rig_ = std::make_shared<StillBackend>();
    rig_->map = Json::parse(RIG);
    // The factory captures its own shared pointer instead of `this`, so the client can share
    // ownership of the rig with the fixture.
    auto rig = rig_;
    backends::reset_for_tests(
        [rig] { return std::make_shared<backends::MultiClient>(backends::MultiClient::List{rig}); });
    show::reset_change_state_for_tests();
    show::reset_frame_cache_for_tests();
    set_status_cache_ms(0);  // these tests change the world between polls without a POST
    set_meters_cache_ms(0);
    monitor::reset_thresholds_for_tests();
    // Last-seen times are held per process; without this, a channel seen by an earlier test would
    // already have one.
    reset_last_seen_for_tests();
    register_status_routes(routes_);
  }
  void TearDown() override {
    http::reset_pairing_for_tests();
    backends::reset_for_tests();
    fs::remove_all(dir_);
  }
  // Calls the handler directly, with no socket. The route is looked up by the path alone while the
  // request keeps its query, and the default address makes the caller the host.
  http::FakeRequest get(const std::string& target, const std::string& ip = "127.0.0.1",
                        const std::string& if_none_match = "") {
    http::FakeRequest r("GET", target, ip);
    if (!if_none_match.empty()) r.with_header("If-None-Match", if_none_match);
    (*routes_.find_get(target.substr(0, target.find('?'))))(r);
    return r;
  }
  // Keeps the order of the reply, so a comparison with a key list checks order as well as
  // presence.
  static std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  std::shared_ptr<StillBackend> rig_;
  http::RouteTable routes_;
  fs::path dir_;
};

// The 40 keys a remote caller gets, in reply order. A new key in build_status needs its place here
// too.
const std::vector<std::string> KEY_TABLE = {
    "devices",       "photos",         "frames",       "labels",        "iemlinks",     "host",       "host_label",
    "accent",        "codename",       "chat",         "dirty",         "static_rev",   "colors",     "groups",
    "consolech",     "view",           "allow_remote", "current_scene", "current_file", "linecheck",  "demo",
    "now",           "thresholds",     "rf_present",   "rf_backend",    "rf_status",    "version",    "backends",
    "native_alerts", "startup_prompt", "monitor_lock", "write_names",   "audio",        "audio_note", "location",
    "country",       "tv_available",   "tv_occupied",  "backups",       "patches"};

TEST_F(StatusTest, KeysAndOrderForHostAndLanCallers) {
  const fs::path show_file = dir_ / "shows" / "Gala.tsq";
  fs::create_directories(show_file.parent_path());
  std::ofstream(show_file) << "{}";
  show::set_current_file(show_file.string());

  Json host = get("/status").json();
  std::vector<std::string> want = KEY_TABLE;
  // The host's four extras come last, because status_reply appends them to a finished build.
  want.insert(want.end(), {"pair_pending", "paired_apps", "rf_net", "searching"});
  EXPECT_EQ(keys(host), want);
  EXPECT_EQ(host["host"], true);
  EXPECT_EQ(host["current_file"], show_file.string());
  EXPECT_EQ(host["chat"], Json({{"last", 0}}));
  EXPECT_EQ(host["rf_present"], false);
  EXPECT_EQ(host["thresholds"], monitor::thresholds_json());

  EXPECT_EQ(get("/status", "127.0.0.2").code, 403);  // a phone needs the pairing token
  http::load_remote_token();
  Json lan = get("/status?k=" + http::remote_token(), "127.0.0.2").json();
  EXPECT_EQ(keys(lan), KEY_TABLE);
  EXPECT_EQ(lan["host"], false);
  // A remote caller gets the file name without its folder, where the host got the full path above.
  EXPECT_EQ(lan["current_file"], "Gala.tsq");
  EXPECT_EQ(lan["location"], Json::object());
}

// A key a module adds follows the documented ones (and comes before the host's extras),
// seeing the caller and the decorated devices.
TEST_F(StatusTest, AddedKeysFollowTheDocumentedOnes) {
  http::Module m("probe", routes_);
  // The 99 marks a missing device pointer: it could not be mistaken for the rig's three devices.
  m.status_key("probe_devices", [](const http::StatusView& v) { return Json(v.devices ? v.devices->size() : 99); });
  m.status_key("probe_host", [](const http::StatusView& v) { return Json(v.loopback); });
  http::set_added_status_keys(m.status_keys());
  // The added keys are global, so a guard removes them on each way out of the test, an exception
  // included; otherwise later tests would find extra keys.
  struct Drop {
    ~Drop() { http::set_added_status_keys({}); }
  } drop;
  Json host = get("/status").json();
  std::vector<std::string> want = KEY_TABLE;
  want.insert(want.end(), {"probe_devices", "probe_host", "pair_pending", "paired_apps", "rf_net", "searching"});
  EXPECT_EQ(keys(host), want);
  // Three on both sides: the module's function ran against the same table that the reply carries.
  EXPECT_EQ(host["probe_devices"], host["devices"].size());
  EXPECT_EQ(host["probe_host"], true);
  http::load_remote_token();
  EXPECT_EQ(get("/status?k=" + http::remote_token(), "127.0.0.2").json()["probe_host"], false);
}

TEST_F(StatusTest, DecorationsFlagsAndLastSeen) {
  Json devices = get("/status").json()["devices"];
  const Json& vox = devices["10.0.0.5"]["channels"]["1"];
  // The placeholder frequency parses to 0 Hz, and the build then skips the radio and TV lookups
  // for this channel.
  EXPECT_FALSE(vox.contains("rf"));
  EXPECT_FALSE(vox.contains("tv_occupied"));
  EXPECT_EQ(vox["flags"], Json::array());
  EXPECT_TRUE(vox["last_seen"].is_number_float());
  EXPECT_FALSE(devices["10.0.0.5"]["channels"]["2"].contains("last_seen"));  // never online
  EXPECT_EQ(devices["10.0.0.7"]["channels"]["1"]["flags"], Json::array());   // charger
  // The card kind the page draws, written just before the flags.
  const std::pair<const char*, const char*> kinds[] = {
      {"10.0.0.5", "mic"}, {"10.0.0.9", "iem"}, {"10.0.0.7", "charger"}};
  for (const auto& [ip, kind] : kinds) {
    const Json& ch = devices[ip]["channels"]["1"];
    EXPECT_EQ(ch["kind"], kind) << ip;
    std::vector<std::string> keys;
    for (const auto& [k, v] : ch.items()) keys.push_back(k);
    const auto at = std::find(keys.begin(), keys.end(), "kind");
    ASSERT_NE(at, keys.end()) << ip;
    // Makes sure a member follows `kind` before at[1] reads it.
    ASSERT_NE(at + 1, keys.end()) << ip;
    EXPECT_EQ(at[1], "flags") << ip;
  }

  // Once seen, a channel keeps its time after it goes offline.
  rig_->map["10.0.0.5"]["channels"]["1"]["online"] = false;
  // `vox` still refers to the first reply, so this is the stamp from the poll that found the
  // channel online. The next build must return it and not its own time.
  const double seen = vox["last_seen"];
  EXPECT_EQ(get("/status").json()["devices"]["10.0.0.5"]["channels"]["1"]["last_seen"], seen);
}

TEST_F(StatusTest, LastSeenIsTheLaterOfThePollAndTheLogger) {
  // An empty sink swallows alerts while the logger is fed samples by hand.
  monitor::set_alert_sink_for_tests([](const std::string&, const std::string&) {});
  // No page polled between the first poll and the outage; the logger kept sampling.
  struct Case {
    double logger_after_poll;  // when the logger last saw it online, relative to the first poll
    // With a sample 30 s after the poll, last_seen is polled + 30; with one 1000 s before it, the
    // poll's own time stays.
    bool logger_wins;
  } cases[] = {{30, true}, {-1000, false}};
  for (const auto& c : cases) {
    // Both sources are cleared for each case, as the first case's later logger time would
    // otherwise win the second one too.
    monitor::reset_logged_online_for_tests();
    reset_last_seen_for_tests();
    rig_->map["10.0.0.5"]["channels"]["1"]["online"] = true;
    const double polled = get("/status").json()["devices"]["10.0.0.5"]["channels"]["1"]["last_seen"];
    monitor::HistoryLogger logger;
    logger.snapshot(nullptr, Json{{"10.0.0.5", rig_->map["10.0.0.5"]}}, polled + c.logger_after_poll);
    // The channel must be offline for the second poll. Online, it would be stamped with the
    // current time and hide which older source won.
    rig_->map["10.0.0.5"]["channels"]["1"]["online"] = false;
    const Json ch = get("/status").json()["devices"]["10.0.0.5"]["channels"]["1"];
    EXPECT_EQ(ch["last_seen"], c.logger_wins ? polled + c.logger_after_poll : polled) << c.logger_after_poll;
  }
  monitor::set_alert_sink_for_tests(nullptr);
}

TEST_F(StatusTest, OneBuildServesPollsUntilTheShowOrModeChanges) {
  // A minute is long enough that time cannot end the window during the test, so a fresh reply must
  // come from one of the changes below.
  set_status_cache_ms(60000);
  const std::string first = get("/status").out;
  // A gear value moves without touching the static revision, so the cached entry remains valid.
  rig_->map["10.0.0.5"]["channels"]["1"]["rf_level"] = 3;
  EXPECT_EQ(get("/status").out, first);  // within the window: the same bytes
  show::_changed(false);
  const std::string after_change = get("/status").out;
  EXPECT_NE(after_change, first);
  // The level set earlier appears only now, which shows that the whole reply was rebuilt and not
  // just its show data. The space after the colon is how the serialiser writes it.
  EXPECT_NE(after_change.find("\"rf_level\": 3"), std::string::npos);
  backends::set_demo(true);
  EXPECT_NE(get("/status").out.find("Guitar Vox"), std::string::npos);
  backends::set_demo(false);
  set_status_cache_ms(0);
}

TEST_F(StatusTest, StaticShortcut) {
  show::save_labels(Json{{"10.0.0.5:1", "Lead"}});
  Json full = get("/status").json();
  // Plays the client's part: it sends back the revision it was last given.
  const std::string rev = std::to_string(full["static_rev"].get<long long>());
  Json same = get("/status?rev=" + rev).json();
  for (const char* k : STATIC_KEYS) EXPECT_FALSE(same.contains(k)) << k;
  EXPECT_EQ(same["static_same"], true);
  EXPECT_TRUE(same.contains("frames"));
  // In numbers: 44 host keys, less the 11 static ones, plus static_same, leaves 34.
  EXPECT_EQ(keys(same).size(), keys(full).size() - std::size(STATIC_KEYS) + 1);

  // An older revision is enough to get the full object; the server looks for equality, not for the
  // larger number.
  Json other = get("/status?rev=" + std::to_string(full["static_rev"].get<long long>() - 1)).json();
  EXPECT_FALSE(other.contains("static_same"));
  for (const char* k : STATIC_KEYS) EXPECT_TRUE(other.contains(k)) << k;
}

TEST_F(StatusTest, EntityTagAnd304) {
  auto first = get("/api/v1/state");
  auto second = get("/api/v1/state");
  const std::string tag = first.reply_header("ETag");
  // Sixteen hex digits and two quotes.
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  // Two separate builds give one tag, which holds only while the document carries nothing that
  // moves with the clock.
  EXPECT_EQ(tag, second.reply_header("ETag"));
  EXPECT_EQ(tag, etag_of(first.out));
  EXPECT_EQ(first.code, 200);

  auto cached = get("/api/v1/state", "127.0.0.1", tag);
  EXPECT_EQ(cached.code, 304);
  // The tag is sent again with the 304, but no body.
  EXPECT_EQ(cached.out, "");
  EXPECT_EQ(cached.reply_header("ETag"), tag);

  // The label becomes the card's name, so the bytes and with them the tag change.
  show::save_labels(Json{{"10.0.0.5:1", "Lead"}});
  auto changed = get("/api/v1/state", "127.0.0.1", tag);
  EXPECT_EQ(changed.code, 200);
  EXPECT_NE(changed.reply_header("ETag"), tag);
}

TEST_F(StatusTest, IntegrationCards) {
  show::save_labels(Json{{"10.0.0.5:1", "Lead"}});
  show::save_colors(Json{{"10.0.0.5:1", "red"}});
  show::save_groups(Json{{"10.0.0.5:2", "Band"}});
  show::save_consolech(Json{{"10.0.0.5:1", 12}});
  Json doc = get("/api/v1/state").json();
  EXPECT_EQ(doc["api"], 1);
  EXPECT_EQ(doc["scene"], Json::object());
  EXPECT_EQ(doc["linecheck"], Json::parse(R"({"active": false, "pending": []})"));
  ASSERT_EQ(doc["cards"].size(), 4u);
  const Json& vox = doc["cards"][0];
  // The whole card is compared, so a new or renamed member fails here. The nulls show the filters
  // at work: "---.--- MHz" is no frequency, "N/A" is no number and 65535 lies above the runtime
  // limit of 65532.
  EXPECT_EQ(vox, Json::parse(R"({"key": "10_0_0_5_1", "uid": null, "address": "10.0.0.5:1", "model": "ULXD4Q",
    "channel": "1", "kind": "mic", "name": "Lead", "device_name": "Vox", "online": true, "rf_level": null,
    "rf_dbm": -70, "audio_level": 40, "audio_dbfs": -30.0, "battery": null, "battery_runtime": null,
    "charge_percent": null, "flags": [], "frequency_mhz": null, "consolech": 12, "group": null, "tape": "red",
    "photo_stamp": null})"));
  const Json& gtr = doc["cards"][1];
  EXPECT_EQ(gtr["battery"], nullptr);  // a bool is never a number
  EXPECT_EQ(gtr["battery_runtime"], 120);
  EXPECT_EQ(gtr["frequency_mhz"], 512.1);
  EXPECT_EQ(gtr["group"], "Band");
  EXPECT_EQ(gtr["online"], false);
  EXPECT_EQ(doc["cards"][2]["kind"], "iem");
  EXPECT_EQ(doc["cards"][3]["kind"], "charger");
  EXPECT_EQ(doc["cards"][3]["charge_percent"], 100);
  // Searches the raw text, so the gear's placeholder may not slip through in any member of any
  // card.
  EXPECT_EQ(get("/api/v1/state").out.find("N/A"), std::string::npos);
}

TEST_F(StatusTest, InEarCardShowsTheMicNameAndPhoto) {
  // Links the in-ear channel to the second mic channel, by address.
  show::save_iemlinks(Json{{"10.0.0.9:1", "10.0.0.5:2"}});
  fs::create_directories(show::photos_dir());
  std::ofstream(show::photo_path("10_0_0_5_2"), std::ios::binary) << "\xFF\xD8\xFF\xD9";
  Json st = get("/status").json();
  // No label was saved for either channel, so the text shown is the name the mic reports.
  EXPECT_EQ(st["labels"]["10.0.0.9:1"], "Gtr");
  // One stamp under both safe keys, though only the mic has a photo file.
  EXPECT_EQ(st["photos"]["10_0_0_9_1"], st["photos"]["10_0_0_5_2"]);
  Json doc = get("/api/v1/state").json();
  EXPECT_EQ(doc["cards"][2]["name"], "Gtr");
  EXPECT_EQ(doc["cards"][2]["photo_stamp"], st["photos"]["10_0_0_5_2"]);
}

TEST_F(StatusTest, MetersListOnlyOnlineChannels) {
  Json m = get("/meters").json();
  EXPECT_EQ(m.size(), 3u);
  // A null rf_level arrives as 0, while an absent dBm value, as in the next two rows, stays null.
  EXPECT_EQ(m["10.0.0.5:1"], Json::parse("[40, 0, -70]"));
  EXPECT_EQ(m["10.0.0.9:1"], Json::parse("[0, 0, null]"));
  EXPECT_EQ(m["10.0.0.7:1"], Json::parse("[0, 0, null]"));
  EXPECT_FALSE(m.contains("10.0.0.5:2"));
}

TEST_F(StatusTest, MetersShareOneSerialisationAndNeverOutliveTheirWindow) {
  set_meters_cache_ms(60000);
  const std::string first = get("/meters").out;
  // Taken after the first poll has filled the cache, so any further build shows as a difference.
  const long long builds = meter_builds();
  // Many pollers at once: the same bytes, no build of their own.
  std::vector<std::thread> pollers;
  std::atomic<int> differing{0};
  // Eight threads with 50 polls each make 400 requests inside the window, and the build count must
  // not move.
  for (int t = 0; t < 8; ++t)
    pollers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        http::FakeRequest r("GET", "/meters", "127.0.0.1");
        (*routes_.find_get("/meters"))(r);
        if (r.out != first) ++differing;
      }
    });
  for (auto& p : pollers) p.join();
  EXPECT_EQ(differing.load(), 0);
  EXPECT_EQ(meter_builds(), builds);
  // What makes the next poll fresh: the window running out, the demo switch.
  struct Case {
    const char* name;
    int window_ms;
    std::function<void()> after_change;
  };
  const Case cases[] = {
      {"window ran out", 30, [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }},
      {"demo switched on and off", 60000,
       [this] {
         backends::set_demo(true);
         // This poll is needed between the two switches: it overwrites the cached entry with a
         // demo one. Without it, the old entry would match again once demo is off, and the level
         // from before the change would come back.
         EXPECT_FALSE(get("/meters").json().contains("10.0.0.5:1"));
         backends::set_demo(false);
       }},
  };
  int level = 50;
  for (const auto& c : cases) {
    // Setting the window also empties the cache, so `before` below comes from a fresh build.
    set_meters_cache_ms(c.window_ms);
    const Json before = get("/meters").json()["10.0.0.5:1"][0];
    // Counts up from 50, so the cases use 51 and 52 and neither can pass on the other's value.
    rig_->map["10.0.0.5"]["channels"]["1"]["audio_level"] = ++level;
    // Checked for the long window only, since a slow machine could let 30 ms pass before this
    // poll.
    if (c.window_ms > 1000) {
      EXPECT_EQ(get("/meters").json()["10.0.0.5:1"][0], before) << c.name;
    }
    c.after_change();
    EXPECT_EQ(get("/meters").json()["10.0.0.5:1"][0], level) << c.name;
  }
  set_meters_cache_ms(0);
  rig_->map["10.0.0.5"]["channels"]["1"]["audio_level"] = 7;
  EXPECT_EQ(get("/meters").json()["10.0.0.5:1"][0], 7);
}

// /meters reads only the backends' meter tables, never the whole table; a /status build reads
// the table once (no second read for the health of a backend that has one) and a cached reply
// reads nothing; the host's board always reads afresh.
TEST_F(StatusTest, MetersReadTheMeterTableAndAStatusBuildReadsTheGearOnce) {
  set_status_cache_ms(60000);
  set_meters_cache_ms(60000);
  http::load_remote_token();
  rig_->health = true;
  const std::string phone = "/status?k=" + http::remote_token();
  auto level = [](const Json& status) { return status["devices"]["10.0.0.5"]["channels"]["1"]["audio_level"]; };
  // Later checks compare against these starting counts, so reads made during set-up do not matter.
  const int reads = rig_->reads, meter_reads = rig_->meter_reads;
  EXPECT_EQ(level(get(phone, "127.0.0.2").json()), 40);
  EXPECT_EQ(rig_->reads, reads + 1);
  EXPECT_EQ(get("/meters").json()["10.0.0.5:1"][0], 40);
  EXPECT_EQ(get("/meters").json()["10.0.0.5:1"][0], 40);
  EXPECT_EQ(rig_->reads, reads + 1) << "/meters copied the whole table";
  // Two meter polls, one read: the second was served from the cache.
  EXPECT_EQ(rig_->meter_reads, meter_reads + 1);
  rig_->map["10.0.0.5"]["channels"]["1"]["audio_level"] = 41;
  EXPECT_EQ(level(get(phone, "127.0.0.2").json()), 40);  // the phone's window still holds
  EXPECT_EQ(rig_->reads, reads + 1);
  // Replies are cached separately for host and remote callers. This is the first host poll since
  // the window was set, so it has to build, and the read count below goes up by one.
  EXPECT_EQ(level(get("/status").json()), 41);  // the host's board reads the gear now
  EXPECT_EQ(rig_->reads, reads + 2);
  rig_->map["10.0.0.5"]["channels"]["1"]["audio_level"] = 42;
  backends::set_demo(true);
  // Replaces the cached live meters with demo ones, so the poll after switching back must read the
  // rig and finds 42, not 40.
  EXPECT_FALSE(get("/meters").json().contains("10.0.0.5:1"));
  backends::set_demo(false);
  EXPECT_EQ(get("/meters").json()["10.0.0.5:1"][0], 42) << "the demo switch reads anew";
  rig_->health = false;  // without a health entry the device count is read, once more per build
  set_status_cache_ms(0);
  const int before = rig_->reads;
  get(phone, "127.0.0.2");
  // One read for the table itself and one for the device count in the backend's health entry.
  EXPECT_EQ(rig_->reads, before + 2);
  set_status_cache_ms(0);
  set_meters_cache_ms(0);
}

// The number must be plain decimal: leading space is accepted, but "nan" and "0x20", which a
// C-style number parser would take, give 0, and so does a JSON number that is not text.
TEST(FreqHz, Texts) {
  const std::pair<Json, long long> cases[] = {
      {"512.100 MHz", 512100000}, {"---.--- MHz", 0},          {"", 0},        {Json(512.1), 0},
      {"470 MHz", 470000000},     {" 606.125 MHz", 606125000}, {"nan MHz", 0}, {"0x20 MHz", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(freq_hz(text), want) << text.dump();
}

// The status poll runs the identity pass: a unit seen at a new address takes its label along,
// and the integration feed names it by its identifier.
TEST_F(StatusTest, AUnitAtANewAddressKeepsItsLabel) {
  // Identity remembers units for the whole process, so it is cleared here and again at the end to
  // keep HH-01 out of other tests.
  backends::identity::reset_for_tests();
  // Connects the identity pass to the show data; this mover is what rewrites the label's key.
  backends::identity::add_key_mover([](const backends::identity::KeyMoves& m) { show::move_annotation_keys(m); });
  rig_->map = Json::parse(R"({"10.0.0.5": {"ip": "10.0.0.5", "model": "AD4D", "device_id": "HH-01", "online": true,
    "channels": {"1": {"name": "Ch 1", "online": true}}}})");
  show::save_labels(Json{{"10.0.0.5:1", "Wireless HH"}});
  Json doc = get("/api/v1/state").json();
  ASSERT_EQ(doc["cards"].size(), 1u);
  // The unit's identifier followed by a slash and the channel. It contains no address, so it stays
  // the same after a move.
  EXPECT_EQ(doc["cards"][0]["uid"], "did:HH-01/1");
  rig_->map = Json::parse(R"({"10.0.0.9": {"ip": "10.0.0.9", "model": "AD4D", "device_id": "HH-01", "online": true,
    "channels": {"1": {"name": "Ch 1", "online": true}}}})");
  doc = get("/api/v1/state").json();
  ASSERT_EQ(doc["cards"].size(), 1u);
  EXPECT_EQ(doc["cards"][0]["address"], "10.0.0.9:1");
  EXPECT_EQ(doc["cards"][0]["name"], "Wireless HH");
  // Compares the whole stored map: the label moved to the new key and no copy stayed under the old
  // one.
  EXPECT_EQ(show::load_labels(), (Json{{"10.0.0.9:1", "Wireless HH"}}));
  backends::identity::reset_for_tests();
}

}  // namespace
}  // namespace tess::status
