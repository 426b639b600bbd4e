// The RF routes in process: the real route table and a request of our own making.
#include "rf/rf_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/show_change.h"
#include "rf/backups.h"
#include "rf/gzip_text.h"
#include "rf/location.h"
#include "rf/plan_routes.h"
#include "rf/plan_store.h"
#include "rf/tv_lookup.h"
#include "rf/tv_refresh.h"

namespace tess::rf {
namespace {

namespace fs = std::filesystem;

// Takes the place of a client connection: send and status only keep the reply and code, so a test
// can read them once the handler has returned.
class FakeRequest : public http::Request {
 public:
  // A declared length of SIZE_MAX means the real size of the body; another value claims a long
  // body without building one. The initialiser reads body_.size(), so body_ must stay declared
  // ahead of declared_.
  FakeRequest(std::string method, const std::string& target, std::string body = "", size_t declared = SIZE_MAX)
      : body_(std::move(body)), declared_(declared == SIZE_MAX ? body_.size() : declared) {
    method_ = std::move(method);
    target_ = target;
    path_ = target.substr(0, target.find('?'));
    query_ = http::parse_query(target);
    client_ip_ = "127.0.0.1";
  }
  // Counts a call even when it refuses, so reads == 0 shows that the handler never asked for the
  // body. The limit is held against the declared length.
  std::optional<std::string> read_body(size_t limit) override {
    ++reads;
    if (declared_ > limit) return std::nullopt;
    return body_;
  }
  size_t content_length() const override { return declared_; }
  void send(std::string_view body, std::string_view, int code, const http::Headers&) override {
    reply = std::string(body);
    this->code = code;
    began_ = true;
  }
  void status(int code, const http::Headers&) override {
    this->code = code;
    began_ = true;
  }
  http::Connection& take_over() override { throw std::logic_error("no stream here"); }
  // Throws on an empty or non-JSON reply, so a route that answered with a bare status fails the
  // test here.
  Json json() const { return Json::parse(reply); }

  std::string reply;
  int code = 0;
  int reads = 0;

 private:
  std::string body_;
  size_t declared_;
};

// Reports whatever STATUS holds. SetUp's factory builds the object out of a test's reach, so
// STATUS is static and a test can retune or rename channels between calls.
class Gear : public backends::Backend {
 public:
  backends::StatusMap get_status() override { return STATUS; }
  bool identify(const std::string&, std::optional<int>) override { return true; }
  static inline Json STATUS;
};

class RfRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; remove_all clears what a run
    // that never reached TearDown left under the same id.
    root_ = fs::temp_directory_path() / ("rf_routes_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "tvdata");
    fs::create_directories(root_ / "res");
    core::set_data_dir(root_ / "data");
    core::set_resource_dir(root_ / "res");
    reset_tv_lookup_for_tests();
    reset_location_for_tests();
    reset_backups_for_tests();
    reset_tv_update_for_tests();
    set_override_dir(root_ / "data");
    // The hook holds this, so TearDown has to take it out before the fixture is destroyed.
    set_show_change_hook([this] { ++changes_; });
    reset_plan_store_for_tests();
    register_rf_routes(routes_);
    register_plan_routes(routes_);
    // Two ULXD4 carriers 400 kHz apart, a channel with no usable frequency, and a model that has
    // no profile.
    Gear::STATUS = Json::parse(R"({
      "10.0.0.5": {"model": "ULXD4", "channels": {
        "1": {"frequency": "500.000 MHz"}, "2": {"frequency": "500.400 MHz"}, "3": {"frequency": "N/A"}}},
      "10.0.0.6": {"model": "MysteryMic", "channels": {"1": {"frequency": "550.000 MHz"}}}})");
    backends::reset_for_tests(
        [] { return std::make_shared<backends::MultiClient>(backends::MultiClient::List{std::make_shared<Gear>()}); });
  }
  void TearDown() override {
    // Comes first because a search runs on after its request is answered and must not meet the
    // removed hook, backends or folder.
    stop_plan_search();
    set_show_change_hook(nullptr);
    backends::reset_for_tests();
    reset_tv_lookup_for_tests();
    fs::remove_all(root_);
  }
  // Channel 22 on air 5 km from ZIP 19000 (40.0 N, 75.0 W); ZIP 02134 far away in Boston.
  void install_tv_data() {
    // L30 is a low-power station, so channel 30 shows up only once low_power is on.
    std::ofstream(root_ / "data" / "tvdata" / STATIONS_FILE, std::ios::binary)
        << gzip("callsign,service,rf_chan,lat,lon,erp_kw\nW22,DTV,22,40.05,-75.0,100\nL30,LPD,30,40.0,-75.0,1\n");
    std::ofstream(root_ / "data" / "tvdata" / ZIPS_FILE, std::ios::binary)
        << gzip("zip,lat,lon\n19000,40.0,-75.0\n2134,42.35,-71.13\n");
    // Drops lookups made before the files existed; TvStatus asks once before installing them.
    reset_cache();
  }
  // Finds the handler by path alone, runs it on this thread and returns the request with the reply
  // in it. A method other than GET is looked up among the POST routes, and an unknown path throws.
  FakeRequest call(const std::string& method, const std::string& target, std::string body = "",
                   size_t declared = SIZE_MAX) {
    FakeRequest r(method, target, std::move(body), declared);
    const http::Handler* h = method == "GET" ? routes_.find_get(r.path()) : routes_.find_post(r.path());
    if (!h) throw std::logic_error("no route " + target);
    (*h)(r);
    return r;
  }
  // Reads the file afresh, so a check against it proves the setting reached the disk and is not
  // just held in memory.
  Json saved_location() {
    std::ifstream in(root_ / "data" / LOCATION_FILE);
    return Json::parse(in);
  }
  fs::path root_;
  http::RouteTable routes_;
  int changes_ = 0;
};

TEST_F(RfRoutes, LocationByZipAndByCoordinates) {
  install_tv_data();
  Json j = call("GET", "/location").json();
  EXPECT_EQ(j["location"], default_location());
  EXPECT_EQ(j["tv_available"], true);
  EXPECT_EQ(j["occupied"], Json::array());

  // Each plus sign decodes to a space, so this also checks that the ZIP is trimmed.
  j = call("POST", "/location?zip=+19000+").json();
  EXPECT_EQ(j["location"]["zip"], "19000");
  EXPECT_EQ(j["location"]["lat"], 40.0);
  EXPECT_EQ(j["resolved"], true);
  EXPECT_EQ(j["occupied"], Json::array({22}));
  EXPECT_EQ(saved_location(), location());
  // The GET above must not count as a change to the show; the POST counts once.
  EXPECT_EQ(changes_, 1);

  j = call("POST", "/location?zip=2134").json();  // padded to 02134 for the lookup, kept as typed
  EXPECT_EQ(j["location"]["zip"], "2134");
  EXPECT_EQ(j["location"]["lat"], 42.35);
  EXPECT_EQ(j["occupied"], Json::array());

  // %3B is a semicolon. A ZIP that cannot be resolved sets the coordinates to null instead of
  // leaving the Boston point in force.
  for (const char* zip : {"99999", "abcde", "1%3B2"}) {
    j = call("POST", std::string("/location?zip=") + zip).json();
    EXPECT_EQ(j["resolved"], false) << zip;
    EXPECT_EQ(j["location"]["lat"], nullptr) << zip;
    EXPECT_EQ(j["occupied"], Json::array()) << zip;
  }

  // Coordinates replace the ZIP, so the stored ZIP goes empty; the point is that of ZIP 19000,
  // hence channel 22 again.
  j = call("POST", "/location?lat=40.0&lon=-75.0").json();
  EXPECT_EQ(j["location"]["zip"], "");
  EXPECT_EQ(j["resolved"], true);
  EXPECT_EQ(j["occupied"], Json::array({22}));
  // Coordinates that are missing, not numbers, not finite or off the globe change nothing.
  for (const char* q : {"lat=41", "lat=abc&lon=1", "lat=nan&lon=1", "lat=1&lon=inf", "lat=91&lon=0", "lat=0&lon=-180.5",
                        "lat=1e999&lon=0", "lat=&lon="}) {
    // The values kept are those posted before the loop; lat=41 without lon must not be applied by
    // half.
    j = call("POST", std::string("/location?") + q).json();
    EXPECT_EQ(j["location"]["lat"], 40.0) << q;
    EXPECT_EQ(j["location"]["lon"], -75.0) << q;
  }
  j = call("POST", "/location?clear=1&zip=19000").json();
  EXPECT_EQ(j["location"]["zip"], "");
  EXPECT_EQ(j["location"]["lat"], nullptr);
  EXPECT_EQ(j["resolved"], false);
  EXPECT_EQ(saved_location()["lat"], nullptr);
}

TEST_F(RfRoutes, TvPreferences) {
  install_tv_data();
  call("POST", "/location?zip=19000");
  // The rows run in order and build on each other: 0.5 km is raised to 1 and 1000 is cut to 500,
  // then abc and nan leave that 500 in place. Without a unit, or with KM in capitals, miles apply;
  // 10 miles is about 16.09 km, which the empty distance in the last row keeps.
  struct Case {
    const char* query;
    double radius;
    const char* unit;
  } cases[] = {
      {"unit=mi&distance=50", 80.46722489462817, "mi"},
      {"unit=km&distance=0.5", 1.0, "km"},
      {"unit=km&distance=1000", 500.0, "km"},
      {"unit=km&distance=abc", 500.0, "km"},
      {"unit=km&distance=nan", 500.0, "km"},
      {"distance=10", 10 / MI_PER_KM, "mi"},
      {"unit=KM&distance=", 10 / MI_PER_KM, "mi"},
  };
  for (const auto& c : cases) {
    Json j = call("POST", std::string("/tv/prefs?") + c.query).json();
    EXPECT_EQ(j["ok"], 1);
    EXPECT_DOUBLE_EQ(j["radius_km"].get<double>(), c.radius) << c.query;
    EXPECT_EQ(j["unit"], c.unit) << c.query;
    EXPECT_DOUBLE_EQ(saved_location()["radius_km"].get<double>(), c.radius) << c.query;
    EXPECT_DOUBLE_EQ(tv_radius_km(), c.radius) << c.query;
  }
  EXPECT_EQ(call("POST", "/tv/prefs?distance=80").json()["occupied"], Json::array({22}));
  Json j = call("POST", "/tv/prefs?low_power=1").json();
  EXPECT_EQ(j["low_power"], true);
  EXPECT_EQ(j["occupied"], Json::array({22, 30}));
  j = call("POST", "/tv/prefs").json();  // absent key leaves it
  EXPECT_EQ(j["low_power"], true);
  // "1" turned it on, but "yes" reads as off, and channel 30 goes with it.
  j = call("POST", "/tv/prefs?low_power=yes").json();
  EXPECT_EQ(j["low_power"], false);
  EXPECT_EQ(j["occupied"], Json::array({22}));
}

TEST_F(RfRoutes, CountryAndHighDensity) {
  // GB comes before XX, and JP before the empty query, so the US that follows shows a fallback to
  // the default and not a kept value.
  struct Case {
    const char* query;
    const char* stored;
  } cases[] = {{"country=gb", "GB"}, {"country=XX", "US"}, {"country=jp", "JP"}, {"", "US"}, {"country=", "US"}};
  for (const auto& c : cases) {
    Json j = call("POST", std::string("/country?") + c.query).json();
    EXPECT_EQ(j["ok"], 1);
    EXPECT_EQ(j["country"]["country"], c.stored) << c.query;
    EXPECT_EQ(saved_location()["country"], c.stored) << c.query;
  }
  EXPECT_EQ(call("POST", "/hd?on=1").json(), Json::parse(R"({"ok": 1, "hd": true})"));
  EXPECT_EQ(saved_location()["hd"], true);
  EXPECT_EQ(call("POST", "/hd?on=true").json()["hd"], false);
}

TEST_F(RfRoutes, Backups) {
  // 518.400 and 518.4 give one entry, 600.0125 comes out as 600.012, and the bare 608 is not
  // taken.
  Json j = call("POST", "/backups", "518.400, 518.4, 600.0125 and 608").json();
  EXPECT_EQ(to_json_text(j), R"({"backups": [{"mhz": 518.4}, {"mhz": 600.012}]})");
  EXPECT_EQ(call("GET", "/backups").json(), j);
  EXPECT_TRUE(fs::exists(root_ / "data" / BACKUPS_FILE));
  // Bytes that are not UTF-8 are dropped before parsing, so they cannot split a number.
  j = call("POST", "/backups",
           std::string("512.\xff"
                       "100 520.5"))
          .json();
  EXPECT_EQ(to_json_text(j["backups"]), R"([{"mhz": 512.1}, {"mhz": 520.5}])");

  // The declared length is one byte over the limit, so the route must refuse before reading. It
  // answers with an empty list and closes the connection, since the unread body would otherwise be
  // taken for the next request.
  FakeRequest big = call("POST", "/backups", "", BACKUPS_BODY_MAX + 1);
  EXPECT_EQ(big.json()["backups"], Json::array());
  EXPECT_EQ(big.reads, 0);
  EXPECT_TRUE(big.closing());

  // Puts an entry back before each way of clearing, so the empty answer cannot come from a list
  // that was already empty.
  call("POST", "/backups", "512.100");
  EXPECT_EQ(call("POST", "/backups", "").json()["backups"], Json::array());
  call("POST", "/backups", "512.100");
  EXPECT_EQ(call("POST", "/backups?clear=1", "520.500").json()["backups"], Json::array());
  // Loading again from the file shows that the clear was saved as well.
  load_backups();
  EXPECT_EQ(backups(), std::vector<double>{});
}

TEST_F(RfRoutes, TvStatus) {
  Json j = call("GET", "/tv/status").json();
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["meta"], Json::object());
  // Compared as text to pin the order of the members along with their idle values.
  EXPECT_EQ(to_json_text(j["update"]),
            R"({"running": false, "done": 0, "total": 56, "state": "", "error": null, "finished": null})");
  install_tv_data();
  std::ofstream(root_ / "data" / "tvdata" / META_FILE) << R"({"rows": 2})";
  j = call("GET", "/tv/status").json();
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["meta"]["rows"], 2);
}

TEST_F(RfRoutes, SuggestNeedsFrequencyDataAndLocation) {
  // In turn: a channel reading N/A, a channel and a device that do not exist, and a key without a
  // channel. They get the frequency reason though the location is missing too, so the frequency is
  // checked first; the last key has one and gets as far as the location.
  struct Case {
    const char* key;
    const char* reply;
  } cases[] = {
      {"10.0.0.5:3", R"({"ok": false, "reason": "no frequency for this channel"})"},
      {"10.0.0.5:9", R"({"ok": false, "reason": "no frequency for this channel"})"},
      {"10.0.0.9:1", R"({"ok": false, "reason": "no frequency for this channel"})"},
      {"10.0.0.5", R"({"ok": false, "reason": "no frequency for this channel"})"},
      {"10.0.0.5:1", R"({"ok": false, "need_location": true, "no_tvdata": true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("GET", std::string("/rf/suggest?key=") + c.key).reply, c.reply) << c.key;
  install_tv_data();
  EXPECT_EQ(call("GET", "/rf/suggest?key=10.0.0.5:1").reply, R"({"ok": false, "need_location": true})");
  call("POST", "/location?zip=99999");  // unknown ZIP: still no point
  EXPECT_EQ(call("GET", "/rf/suggest?key=10.0.0.5:1").reply, R"({"ok": false, "need_location": true})");
}

TEST_F(RfRoutes, SuggestKeepsClearOfTvCarriersAndBackups) {
  install_tv_data();
  call("POST", "/location?zip=19000");
  Json j = call("GET", "/rf/suggest?key=10.0.0.5:1").json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["model"], "ULXD4");
  EXPECT_EQ(j["family"], "Shure/ULXD");
  EXPECT_EQ(j["current_mhz"], 500.0);
  EXPECT_EQ(j["tv_channels"], Json::array({22}));
  EXPECT_EQ(j["country"], "US");
  EXPECT_EQ(j["profiled"], true);
  EXPECT_EQ(j["coordinate"], true);
  EXPECT_EQ(j["disclaimer"], "Based on this system's Standard profile (US).");
  // The worked example of the engine: ULXD4 at 500 MHz, 500.4 MHz in use, channel 22 on air.
  std::vector<long long> hz;
  for (const auto& s : j["suggestions"]) hz.push_back(s["hz"].get<long long>());
  // Nearest to the current 500 MHz first: 350 and 700 kHz down, 900 up, 1050 down, 1250 up, 1400
  // down. No two lie closer together than 350 kHz.
  EXPECT_EQ(hz, (std::vector<long long>{499650000, 499300000, 500900000, 498950000, 501250000, 498600000}));
  EXPECT_EQ(j["suggestions"][0]["mhz"], 499.65);

  // A backup is a carrier too: 499.650 is no longer free.
  call("POST", "/backups", "499.650");
  j = call("GET", "/rf/suggest?key=10.0.0.5:1").json();
  for (const auto& s : j["suggestions"]) EXPECT_GE(std::llabs(s["hz"].get<long long>() - 499650000), 350000);

  call("POST", "/hd?on=1");
  // MysteryMic matches no family, so generic figures apply, and the disclaimer names both that and
  // high density.
  j = call("GET", "/rf/suggest?key=10.0.0.6:1").json();
  EXPECT_EQ(j["family"], nullptr);
  EXPECT_EQ(j["profiled"], false);
  EXPECT_EQ(j["disclaimer"], "Generic estimate (US). High Density: relaxed spacing, intermod guards off.");
  EXPECT_EQ(j["suggestions"].size(), 6u);
}

TEST_F(RfRoutes, SuggestByCountry) {
  call("POST", "/country?country=gb");
  Json j = call("GET", "/rf/suggest?key=10.0.0.5:1").json();
  EXPECT_EQ(
      to_json_text(j),
      R"x({"ok": true, "model": "ULXD4", "current_mhz": 500.0, "suggestions": [], "country": "GB", )x"
      R"x("coordinate": false, "licensed_note": "In United Kingdom, wireless-mic frequencies are licensed and )x"
      R"x(coordinated by the regulator per event. Enter your assigned frequencies \u2014 Tessarine monitors and )x"
      R"x(cross-checks them. (Autonomous use is limited to the licence-exempt band.)"})x");
  // Canada has no TV data: no location needed, and the disclaimer says so.
  call("POST", "/country?country=CA");
  j = call("GET", "/rf/suggest?key=10.0.0.5:1").json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["tv_channels"], Json::array());
  EXPECT_EQ(j["disclaimer"],
            "Based on this system's Standard profile (CA). No local-TV data for Canada yet \u2014 coordinated among "
            "your own systems only.");
  EXPECT_FALSE(j["suggestions"].empty());
}

}  // namespace
}  // namespace tess::rf

namespace tess::rf {
namespace {

TEST_F(RfRoutes, PlanTheWholeShowExportAndImportBack) {
  call("POST", "/country?country=CA");
  // The two ULXD channels 400 kHz apart are clear; lock the generic one where it is.
  // No timed search after it: the stored plan stays the one answered.
  Json j = call("POST", "/rf/plan?backups=1&lock=10.0.0.6:1&search=0").json();
  ASSERT_EQ(j["ok"], true) << j.dump();
  const Json plan = j["plan"];
  // Rows 0 to 2 are the ULXD4's channels and row 3 is MysteryMic; row 2 is the one that reads N/A.
  ASSERT_EQ(plan["channels"].size(), 4u);
  EXPECT_EQ(plan["channels"][0]["action"], "keep");
  EXPECT_EQ(plan["channels"][2]["action"], "unplaced");
  EXPECT_EQ(plan["channels"][2]["rule"], RULE_NO_BAND);
  EXPECT_EQ(plan["channels"][3]["action"], "locked");
  EXPECT_EQ(plan["options"]["measured"], false);
  ASSERT_EQ(plan["backups"].size(), 1u);
  EXPECT_EQ(changes_, 2);  // the country, then the plan
  EXPECT_EQ(call("GET", "/rf/plan").json()["plan"], plan);
  EXPECT_NE(call("GET", "/rf/plan.csv").reply.find("10.0.0.5:1,,ULXD4,"), std::string::npos);

  // The list names channels as the plan's table does (the label), and reads back by it.
  set_plan_label_source([](const std::string& key) { return key == "10.0.0.5:2" ? std::string("Juliet") : ""; });
  // The list read back is the same plan; a retuned rig then differs from it.
  const std::string list = call("GET", "/rf/plan/list").reply;
  EXPECT_NE(list.find("\r\nJuliet,"), std::string::npos) << list;
  EXPECT_EQ(list.find("10.0.0.5:2"), std::string::npos) << list;
  // Renamed after the export, with a comma and quotes, to show that a row listed by key does not
  // depend on the name.
  Gear::STATUS["10.0.0.5"]["channels"]["1"]["name"] = "Vox, \"lead\"";
  call("POST", "/rf/plan/clear");
  EXPECT_TRUE(call("GET", "/rf/plan").json()["plan"].is_null());
  j = call("POST", "/rf/plan/import", list).json();
  ASSERT_EQ(j["ok"], true) << j.dump();
  // The first channel was listed by its key (it had no name); it still matches.
  EXPECT_EQ(j["plan"]["channels"][0]["planned_mhz"], plan["channels"][0]["planned_mhz"]);
  EXPECT_EQ(j["plan"]["channels"][1]["planned_mhz"], plan["channels"][1]["planned_mhz"]);
  EXPECT_EQ(j["plan"]["backups"], plan["backups"]);
  EXPECT_EQ(j["unmatched"], 0);
  // TearDown does not reset the label source, so it is removed here to keep it out of later tests.
  set_plan_label_source(nullptr);
  EXPECT_EQ(call("POST", "/rf/plan/import", "nothing here").json()["ok"], false);

  // The plan's spares become the watched backup list.
  j = call("POST", "/rf/plan/backups").json();
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["backups"], Json::array({Json{{"mhz", plan["backups"][0]["mhz"][0]}}}));
  EXPECT_EQ(backups_json(), j["backups"]);
  call("POST", "/rf/plan/clear");
  EXPECT_EQ(call("POST", "/rf/plan/backups").json()["ok"], false);
}

TEST_F(RfRoutes, AShowOpenedDuringASearchKeepsItsOwnPlan) {
  call("POST", "/country?country=CA");
  // More channels than the band holds, so the search has work for its whole budget.
  Json chans = Json::object();
  for (int i = 1; i <= 200; ++i) chans[std::to_string(i)] = {{"frequency", "500.000 MHz"}};
  Gear::STATUS = Json{{"10.0.0.5", {{"model", "ULXD4"}, {"channels", chans}}}};
  // A plan made without a search and marked "list", so it can be told apart from one the search
  // might store.
  Json opened = call("POST", "/rf/plan?search=0&keep=0").json()["plan"];
  opened["made"] = "list";
  // Each act happens while a search is running; plan_left tells whether a plan should be there
  // afterwards.
  struct Case {
    const char* what;
    std::function<void()> act;
    bool plan_left;
  };
  for (const Case& c : {Case{"show opened", [&] { EXPECT_TRUE(import_plan(opened)); }, true},
                        Case{"new show", [] { new_show_plan(); }, false},
                        Case{"plan cleared", [&] { call("POST", "/rf/plan/clear"); }, false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call("POST", "/rf/plan?search=20").json()["ok"], true);
    // Had the search already ended, the act would interrupt nothing and the case would prove
    // nothing.
    ASSERT_TRUE(plan_search_running());
    c.act();
    // Taken right after the act and compared again once the search has ended, to catch a late
    // store.
    const Json after = current_plan();
    EXPECT_EQ(after.is_null(), !c.plan_left);
    if (c.plan_left) EXPECT_EQ(after["made"], "list");
    // The search stops without storing anything; waiting out its budget would take 20 s.
    for (int i = 0; i < 1000 && plan_search_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(plan_search_running());
    const Json now = current_plan();
    EXPECT_TRUE(now == after) << (now.is_object() ? now.value("made", "") + " plan of " + now["options"].dump()
                                                  : "null");
  }
}

TEST_F(RfRoutes, ScanFileShownAndUsedWithoutAnAnalyser) {
  call("POST", "/country?country=CA");
  std::string scan = "Frequency [MHz];Level [dBuV]\n";
  // Over the whole band: loud up to 500.2 MHz, quiet above, so the retuned channel goes up.
  for (int k = 0; k <= 4000; ++k) {
    // Gives 4001 rows, from 470.00 to 510.00 MHz in 10 kHz steps.
    const double mhz = 470.0 + k * 0.01;
    scan += std::to_string(mhz) + ";" + (mhz < 500.2 ? "40,0" : "0,0") + "\n";
  }
  // Semicolons split the fields, so the decimal commas stay inside the numbers.
  for (auto& c : scan)
    if (c == '.') c = ',';
  Json j = call("POST", "/rf/scan/import", scan).json();
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["rows"], 4001);
  EXPECT_EQ(j["dbuv"], true);
  EXPECT_EQ(call("GET", "/rf/scan/import").json()["overview"]["pts"].size(), j["overview"]["pts"].size());
  Gear::STATUS["10.0.0.5"]["channels"]["2"]["frequency"] = "500.100 MHz";  // clashes with channel 1
  j = call("POST", "/rf/plan").json();
  EXPECT_EQ(j["plan"]["options"]["measured"], true);
  const Json& moved = j["plan"]["channels"][1];
  EXPECT_EQ(moved["action"], "retune");
  EXPECT_GT(moved["planned_mhz"].get<double>(), 500.2);
  EXPECT_EQ(call("POST", "/rf/scan/import", "junk only\n").json()["ok"], false);
  call("POST", "/rf/scan/import?clear=1");
  EXPECT_TRUE(call("GET", "/rf/scan/import").json()["overview"].is_null());
}

// With the default country and no location, a plan is refused with the same flag as a suggestion.
TEST_F(RfRoutes, PlanNeedsTheVenueWhereTvDataApplies) {
  const Json j = call("POST", "/rf/plan").json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["need_location"], true);
}

}  // namespace
}  // namespace tess::rf
