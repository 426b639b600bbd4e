// Live-mode tessarine following simulated mixing consoles on a private show network.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/net/gear_net.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing::net {

// Runs the live server against simulated mixing consoles and checks that it finds them, follows
// their scene changes and recovers when they vanish or move. ConsoleNet prepares the network and
// data folder, add_desks starts the simulators and start_tessarine the server; the tests then
// steer it through /console/config and watch the current scene in /status. Scene events run on the
// simulator's clock, so tests with timed events save their scenes before adding the desks. A
// desk's scene index plus the offset gives the scene number.
extern std::string SKIP_REASON;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

using Desk = UnitDef;  // kind, name, model, scene, ...

// Keeps GearNet's TearDown but replaces its SetUp and hides its wait_for: here the predicate takes
// no status and fetches what it needs, every 100 ms. The request helpers use tess_, so
// start_tessarine must have run before them.
class ConsoleNet : public GearNet {
 protected:
  // Desks sit on the host's own network only: no routed second network to sweep.
  void SetUp() override {
    // Skipping returns before anything is created. TearDown still runs and copes with the empty
    // dir_ and null pointers.
    if (!in_private_network()) GTEST_SKIP() << "show-network tests skipped: " << SKIP_REASON;
    char tmpl[] = "/tmp/tess-console-net-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    net_ = std::make_unique<ShowNet>(std::vector<std::string>{"10.10.1.1/24"});
  }

  // One namespace and one simulator per desk; events are timed from the simulator's start.
  void add_desks(const std::vector<Desk>& desks, const Json& events = Json::array()) {
    // The family is filled in only for units that do not name one themselves.
    add_units(desks, "console", events);
  }
  // A wrong status is recorded but does not stop the test. An empty body reads as {}, and one that
  // is not JSON gives a discarded value instead of an exception. Posting /console/config without a
  // query is how the tests read the follower's state.
  Json post(const std::string& target, int want = 200) {
    auto r = fetch(tess_->port(), "POST", target);
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return Json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
  }
  Json get(const std::string& target) { return Json::parse(fetch(tess_->port(), "GET", target).body, nullptr, false); }
  // Returns true as soon as pred holds. On time-out it records a failure with the current scene
  // and the console's last report, then returns false so that the caller's ASSERT_TRUE ends the
  // test.
  bool wait_for(double seconds, const std::function<bool()>& pred, const std::string& what) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "after " << seconds << " s still not: " << what
                  << "\nstatus current_scene: " << get("/status").value("current_scene", Json()).dump()
                  << "\nconsole: " << post("/console/config").value("last", Json()).dump();
    return false;
  }
  // Null when the status has no current scene, so callers can compare it without checking for the
  // key.
  Json current() { return get("/status").value("current_scene", Json()); }
  // Saves S1, S2 and so on in order; the tests count on scene n being called Sn.
  void scenes(int count) {
    for (int i = 1; i <= count; ++i) post("/snapshots/save?name=S" + std::to_string(i));
  }
};

// Each search must list its own family only, although all seven desks share the network. The desks
// are started before the server so that they can answer the first search.
TEST_F(ConsoleNet, DiscoveryFindsOneDeskOfEachFamilyAndNothingElse) {
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"name", "FOH X32"}, {"model", "M32"}}},
             {"m32", "10.10.1.37/24", {{"kind", "x32"}, {"name", "Monitor M32"}, {"model", "M32R"}, {"fw", "4.1"}}},
             {"wing", "10.10.1.32/24", {{"kind", "wing"}, {"name", "Mon WING"}}},
             {"tf", "10.10.1.33/24", {{"kind", "yamaha"}, {"name", "Band TF"}, {"model", "TF5"}}},
             {"pm", "10.10.1.36/24", {{"kind", "yamaha"}, {"name", "Stage PM"}, {"model", "PM10"}}},
             {"dlive", "10.10.1.34/24", {{"kind", "ah"}, {"model", "dLive"}}},
             {"sq", "10.10.1.35/24", {{"kind", "ah"}, {"model", "SQ-5"}}}});
  start_tessarine();
  const Json x32 = post("/console/discover")["consoles"];
  // Two desks of a family answering at once are both listed.
  EXPECT_EQ(x32, Json::parse(R"([{"ip": "10.10.1.31", "name": "FOH X32", "model": "M32", "fw": "1.0"},
                                 {"ip": "10.10.1.37", "name": "Monitor M32", "model": "M32R", "fw": "4.1"}])"));
  const Json wing = post("/console/discover?family=WING")["consoles"];
  // Stops here on a wrong count, because the next lines index the first entry.
  ASSERT_EQ(wing.size(), 1u) << wing.dump();
  EXPECT_EQ(wing[0]["ip"], "10.10.1.32");
  EXPECT_EQ(wing[0]["name"], "Mon WING");
  const Json yamaha = post("/console/discover?family=yamaha")["consoles"];
  // The delimiter J is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string. A model that is not supported is still listed, with a
  // flag, and not dropped.
  EXPECT_EQ(yamaha, Json::parse(R"J([
    {"ip": "10.10.1.33", "name": "Band TF", "model": "Yamaha TF5", "fw": ""},
    {"ip": "10.10.1.36", "name": "Stage PM", "model": "Yamaha PM10 (not supported yet)", "fw": "", "unsupported": true}])J"));
  const Json ah = post("/console/discover?family=ah")["consoles"];
  // Json is the ordered kind, so the order of the keys has to match as well as their values. The
  // desk given no name shows a general family name.
  EXPECT_EQ(ah, Json::parse(R"([
    {"ip": "10.10.1.34", "name": "Allen & Heath Avantis / dLive", "model": "Allen & Heath Avantis / dLive", "fw": ""},
    {"ip": "10.10.1.35", "name": "SQ-5", "model": "Allen & Heath", "fw": ""}])"));
}

TEST_F(ConsoleNet, DeskSceneChangesRecallAndRemoteRecallNeedsTheSwitch) {
  start_tessarine();
  scenes(4);
  // With the switch off, neither a remote surface nor the desk changes the live scene.
  EXPECT_EQ(fetch(tess_->port(), "POST", "/remote/recall?n=2").status, 403);
  // With offset 1 the desk's index 3 means scene 4. The follower is set up before the desk exists
  // and has to pick it up when it appears.
  post("/console/config?osc=1&addr=10.10.1.31&offset=1");
  // Index 2 comes 4 s after the simulator starts and index 3 at 9 s; the switch is turned on
  // between the two.
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"name", "FOH"}, {"scene", 1}}}},
            Json::array({{{"at", 4}, {"unit", "x32"}, {"kind", "scene"}, {"index", 2}},
                         {{"at", 9}, {"unit", "x32"}, {"kind", "scene"}, {"index", 3}}}));
  ASSERT_TRUE(wait_for(
      6, [&] { return post("/console/config")["last"]["idx"] == 2; }, "desk index 2 heard"));
  // The report was heard, since idx is 2, but scene 3 was not recalled. This has to be checked
  // before the switch goes on.
  EXPECT_TRUE(current()["n"].is_null());
  EXPECT_EQ(post("/console/config")["last"]["result"], "not recalled: remote recall is off");
  post("/remote/allow?on=1");
  ASSERT_TRUE(wait_for(
      8, [&] { return current()["n"] == 4; }, "desk index 3 recalls scene 4"));
  EXPECT_EQ(current()["name"], "S4");
  EXPECT_EQ(post("/console/config")["last"]["result"], "recalled");
}

// With store=1 a desk scene without a counterpart is created: index 5 plus offset 1 is scene 6,
// while only scene 1 exists. Its name comes from the desk's title for index 5.
TEST_F(ConsoleNet, LockstepCreatesTheSceneNamedByTheDesk) {
  start_tessarine();
  scenes(1);
  post("/remote/allow?on=1");
  post("/console/config?osc=1&store=1&addr=10.10.1.31&offset=1");
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"scene", 0}, {"titles", {{"5", "Finale"}}}}}},
            Json::array({{{"at", 3}, {"unit", "x32"}, {"kind", "scene"}, {"index", 5}}}));
  ASSERT_TRUE(wait_for(
      10, [&] { return current()["n"] == 6; }, "scene 6 created"));
  EXPECT_EQ(current()["name"], "Finale");
  EXPECT_EQ(get("/snapshots")["snapshots"]["Finale"]["n"], 6);
  // While the console owns the scenes, a remote recall is refused with 409 even though the switch
  // is on; with the switch off the refusal is 403.
  EXPECT_EQ(get("/snapshots")["owner"], "console");
  EXPECT_EQ(fetch(tess_->port(), "POST", "/remote/recall?n=1").status, 409);
}

TEST_F(ConsoleNet, ADeskThatDisappearsAndReturnsIsFollowedAgain) {
  start_tessarine();
  scenes(4);
  post("/remote/allow?on=1");
  // No offset is given, and the expected scenes show that the default acts as 1: index 1 is scene
  // 2 and index 3 is scene 4.
  post("/console/config?osc=1&addr=10.10.1.31");
  // Scene 2 at 3 s; the cable is out from about 5 s, the desk moves to index 3 at 7 s
  // while nobody hears it.
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"scene", 0}}}},
            Json::array({{{"at", 3}, {"unit", "x32"}, {"kind", "scene"}, {"index", 1}},
                         {{"at", 7}, {"unit", "x32"}, {"kind", "scene"}, {"index", 3}}}));
  ASSERT_TRUE(wait_for(
      8, [&] { return current()["n"] == 2; }, "scene 2 followed"));
  units_["x32"]->cable(false);
  // Scene 2 cannot have been seen before 3 s, so 4 s more reaches at least the move at 7 s, which
  // then happens with the cable out.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(current()["n"], 2);
  // No event is left in the scenario, so scene 4 can come only from asking the desk for its
  // present state, not from a report sent at the change.
  units_["x32"]->cable(true);
  // The follower asks again every 4 s and catches up with the desk.
  ASSERT_TRUE(wait_for(
      10, [&] { return current()["n"] == 4; }, "scene 4 after the desk is back"));
}

TEST_F(ConsoleNet, AWingFoundByItsNameIsFollowed) {
  start_tessarine();
  scenes(3);
  post("/remote/allow?on=1");
  add_desks({{"wing", "10.10.1.32/24", {{"kind", "wing"}, {"name", "Mon WING"}, {"scene", 0}}}},
            Json::array({{{"at", 5}, {"unit", "wing"}, {"kind", "scene"}, {"index", 2}}}));
  // Gives the simulator time to start answering before the search by name goes out.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // No address: the follower asks the WINGs on the network for the one of that name.
  const Json c = post("/console/config?osc=1&family=wing&name=Mon%20WING&addr=:2223");
  EXPECT_EQ(c["family"], "wing");
  // The name has to be resolved before the scene event at 5 s, or the change could be missed as a
  // live report.
  ASSERT_TRUE(wait_for(
      4, [&] { return post("/console/config")["last"]["target"] == "10.10.1.32"; }, "the WING found by name"));
  EXPECT_EQ(post("/console/config")["last"]["unresolved"], false);
  ASSERT_TRUE(wait_for(
      8, [&] { return current()["n"] == 3; }, "WING index 2 recalls scene 3"));
}

// Offset 0 takes the desk's number as it is, so index 3 recalls scene 3. The desk starts on scene
// 1, so only the event can lead there.
TEST_F(ConsoleNet, AllenHeathProgramChangesRecallOverMidi) {
  start_tessarine();
  scenes(3);
  post("/remote/allow?on=1");
  post("/console/config?osc=1&family=ah&addr=10.10.1.34&offset=0");
  add_desks({{"dlive", "10.10.1.34/24", {{"kind", "ah"}, {"scene", 1}}}},
            Json::array({{{"at", 3}, {"unit", "dlive"}, {"kind", "scene"}, {"index", 3}}}));
  ASSERT_TRUE(wait_for(
      10, [&] { return current()["n"] == 3; }, "scene 3 from a program change"));
  EXPECT_EQ(post("/console/config")["last"]["target"], "10.10.1.34");
}

// Sends OSC to every UDP port of the host from a namespace of its own, for `seconds`: the
// scene index walks 2..8 and a /ping follows each, as a blind spoofer would.
const char* SPRAY = R"PY(
import socket, struct, sys, time
def pad(b):
    b += b"\0"
    return b + b"\0" * ((4 - len(b) % 4) % 4)
def osc(addr, i=None):
    return pad(addr.encode()) + (pad(b",") if i is None else pad(b",i") + struct.pack(">i", i))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end, n, sent = time.time() + float(sys.argv[1]), 0, 0
ping = osc("/ping")
while time.time() < end:
    scene = osc("/-show/prepos/current", 2 + n % 7)
    for p in range(1024, 65536):
        for m in (scene, ping):
            try:
                s.sendto(m, ("10.10.1.1", p))
                sent += 1
            except OSError:
                pass
    n += 1
print("sprayed", sent, flush=True)
)PY";

// The worst settings for a false report: recall is on and store=1 creates missing scenes. The
// sprayed indexes 2 to 8 plus offset 1 mean scenes 3 to 9, none of which exist, so an accepted one
// would show as a new scene and as a changed current one.
TEST_F(ConsoleNet, SpoofedReportsFromAnotherHostChangeNothing) {
  start_tessarine();
  scenes(2);
  post("/remote/allow?on=1");
  post("/console/config?osc=1&store=1&addr=10.10.1.31&offset=1");
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"name", "FOH"}, {"scene", 0}}}});
  ASSERT_TRUE(wait_for(
      8, [&] { return post("/console/config")["last"]["idx"] == 0; }, "the desk heard"));
  // The desk's own scene lands after its report is heard; only a change after it counts.
  ASSERT_TRUE(wait_for(
      8, [&] { return current()["n"] == 1; }, "the desk's scene recalled"));
  // Taken only once the desk's own scene has settled; any earlier, that recall would count as a
  // change.
  const Json before = current();
  const size_t scenes_before = get("/snapshots")["snapshots"].size();
  UnitNet spoofer("spoof", "10.10.1.40/24");
  const int spray = spoofer.start_helper({"/usr/bin/python3", "-c", SPRAY, "10"});
  int changes = 0;
  Json last = before;
  // One second longer than the 10 s spray, so that a late effect is still seen.
  const auto end = Clock::now() + std::chrono::seconds(11);
  while (Clock::now() < end) {
    const Json now = current();
    // Counts each difference between samples, so a scene that changed and changed back is caught,
    // which the comparison after the loop would miss.
    if (now != last) ++changes, last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The helper prints this word after its last round, which proves that the spray really ran; a
  // script that failed at once would otherwise let the test pass.
  ASSERT_TRUE(wait_for(
      5, [&] { return spoofer.helper_output(spray).find("sprayed") != std::string::npos; }, "the spray done"));
  std::cout << "spoof flood: " << spoofer.helper_output(spray) << "scene changes: " << changes << "\n";
  EXPECT_EQ(changes, 0) << "scene changes under the spoof flood";
  EXPECT_EQ(current(), before);
  EXPECT_EQ(get("/snapshots")["snapshots"].size(), scenes_before) << "lockstep created scenes from spoofed reports";
  // The link state comes from the desk alone: with its cable out, another host's pings
  // never make it look live.
  units_["x32"]->cable(false);
  // Runs for 14 s to outlast the 12 s of silence awaited next. If the pings counted as the desk,
  // heard_age would keep falling back and never get there.
  const int pings = spoofer.start_helper({"/usr/bin/python3", "-c", SPRAY, "14"});
  // A missing heard_age reads as 0, so it cannot pass for a long silence.
  ASSERT_TRUE(wait_for(
      16, [&] { return post("/console/config").value("heard_age", 0.0) >= 12; }, "the silent desk not live"));
  (void)pings;
}

TEST_F(ConsoleNet, DesksWithPunctuationOrAccentsInTheirNamesAreFoundByName) {
  // Each name is paired with its percent-encoded form. The plus has to be %2B because a bare one
  // can be read as a space, and the u with its two dots is two UTF-8 bytes, C3 BC.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"FOH X32 (A)", "FOH%20X32%20%28A%29"}, {"Mon+IEM 1/2", "Mon%2BIEM%201%2F2"}, {"B\xC3\xBChne", "B%C3%BChne"}};
  add_desks({{"a", "10.10.1.31/24", {{"kind", "x32"}, {"name", names[0].first}}},
             {"b", "10.10.1.32/24", {{"kind", "x32"}, {"name", names[1].first}}},
             {"c", "10.10.1.33/24", {{"kind", "x32"}, {"name", names[2].first}}}});
  start_tessarine();
  // In the same order as names, so index i is the address of desk i.
  const char* ips[] = {"10.10.1.31", "10.10.1.32", "10.10.1.33"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    // The empty addr goes with every name so that the desk must be found by that name and not
    // through the address of the round before.
    const Json c = post("/console/config?osc=1&addr=&name=" + names[i].second);
    EXPECT_EQ(c["name"], names[i].first);
    ASSERT_TRUE(wait_for(
        6, [&] { return post("/console/config")["last"]["target"] == ips[i]; }, "the desk found by its name"));
    EXPECT_EQ(post("/console/config")["last"]["unresolved"], false);
  }
}

// Each change of settings may restart the follower, but the desk must go on seeing one and the
// same subscriber.
TEST_F(ConsoleNet, SettingsChangesKeepOneSubscriptionAtTheDesk) {
  start_tessarine();
  scenes(3);
  post("/remote/allow?on=1");
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"scene", 0}}}});
  post("/console/config?osc=1&addr=10.10.1.31&offset=1");
  ASSERT_TRUE(wait_for(
      6, [&] { return post("/console/config")["last"]["idx"] == 0; }, "the desk heard"));
  for (const char* change : {"offset=0", "offset=1", "store=1", "store=0", "subscribe=%2Fxremote"}) {
    post(std::string("/console/config?") + change);
    // Leaves time for each change to take effect before the next; posted back to back they could
    // merge into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  const std::string log = units_["x32"]->sim_output();
  size_t subscribers = 0;
  // The searched text ends at the colon before the port, so a subscription from another source
  // port of the host is counted too. Stepping at by one moves the search past the match just
  // found.
  for (size_t at = 0; (at = log.find("new subscriber 10.10.1.1:", at)) != std::string::npos; ++at) ++subscribers;
  EXPECT_EQ(subscribers, 1u) << log;
}

TEST_F(ConsoleNet, ADeskNotOnScenesIsShownSo) {
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"show_control", "cues"}}},
             {"m32", "10.10.1.32/24", {{"kind", "x32"}, {"show_control", "scenes"}}}});
  start_tessarine();
  post("/console/config?osc=1&addr=10.10.1.31");
  ASSERT_TRUE(wait_for(
      8, [&] { return post("/console/config")["last"]["show_control"] == "cues"; }, "cues read"));
  // Only the address changes. Going from cues to scenes shows that the value is read afresh from
  // the new desk and not carried over.
  post("/console/config?addr=10.10.1.32");
  ASSERT_TRUE(wait_for(
      8, [&] { return post("/console/config")["last"]["show_control"] == "scenes"; }, "scenes read"));
}

TEST_F(ConsoleNet, AYamahaThatGoesSilentWithoutClosingIsNoticedAndFollowedAgain) {
  start_tessarine();
  scenes(4);
  post("/remote/allow?on=1");
  add_desks({{"tf", "10.10.1.33/24", {{"kind", "yamaha"}, {"model", "CL5"}, {"scene", 1}}}},
            Json::array({{{"at", 45}, {"unit", "tf"}, {"kind", "scene"}, {"index", 3}}}));
  post("/console/config?osc=1&family=yamaha&addr=10.10.1.33&offset=0");
  ASSERT_TRUE(wait_for(
      8, [&] { return post("/console/config")["last"]["target"] == "10.10.1.33"; }, "connected"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The cable out: no FIN, no reset; only keep-alive can tell.
  units_["tf"]->cable(false);
  // The waits up to here add up to about 8 + 1 + 30 = 39 s at most, so the cable is back before
  // the desk moves at 45 s.
  ASSERT_TRUE(wait_for(
      30,
      [&] {
        // The result need not be a string yet, so the type is checked before the text. A lost
        // connection is recognised by the prefix alone, because the reason after it can differ.
        const Json r = post("/console/config")["last"]["result"];
        return r.is_string() && r.get<std::string>().rfind("yamaha: ", 0) == 0;
      },
      "the lost connection reported"));
  units_["tf"]->cable(true);
  // The desk moves at 45 s, after the feed has connected again.
  ASSERT_TRUE(wait_for(
      35, [&] { return current()["n"] == 3; }, "the desk's next scene recalled after the cable is back"));
}

TEST_F(ConsoleNet, ADeskThatMovesIsFoundAgainByName) {
  start_tessarine();
  scenes(3);
  post("/remote/allow?on=1");
  add_desks({{"x32", "10.10.1.31/24", {{"kind", "x32"}, {"name", "FOH (main)"}, {"scene", 0}}}});
  // The follower looks for the name once at its start and then only after 20 s of silence:
  // the desk must be answering before it starts.
  ASSERT_TRUE(wait_for(
      10, [&] { return !post("/console/discover")["consoles"].empty(); }, "the desk answers a search"));
  // Only the name is given; the address that the follower works out from it is what must change
  // later.
  post("/console/config?osc=1&name=FOH%20%28main%29&addr=");
  ASSERT_TRUE(wait_for(
      6, [&] { return post("/console/config")["last"]["target"] == "10.10.1.31"; }, "found by name"));
  // The desk comes back on another address (DHCP), already on its second scene.
  UnitNet& desk = *units_["x32"];
  // The simulator stops before the address changes and starts again after it, so the desk is never
  // heard half moved.
  desk.stop_sim();
  desk.set_address("10.10.1.38/24");
  // Written by hand because add_units would build a new namespace. The id and the name stay the
  // same, which is what the follower can recognise; the address and the scene differ.
  Json moved = {{"name", "moved"},
                {"units", Json::array({{{"id", "x32"},
                                        {"family", "console"},
                                        {"kind", "x32"},
                                        {"ip", "10.10.1.38"},
                                        {"name", "FOH (main)"},
                                        {"scene", 1}}})},
                {"events", Json::array()}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the simulator reads it.
  std::ofstream(dir_ / "moved.json") << moved.dump();
  desk.start_sim(dir_ / "moved.json", {});
  // Leaves room for the 20 s of silence that come before a new search, and for the search itself.
  ASSERT_TRUE(wait_for(
      35, [&] { return post("/console/config")["last"]["target"] == "10.10.1.38"; }, "found again at its new address"));
  // The configured address follows the desk, with its port, and is not left at the old one.
  EXPECT_EQ(post("/console/config")["addr"], "10.10.1.38:10023");
  // Index 1 with the default offset is scene 2. The desk was already there when it came back, so
  // its state has to be asked for.
  ASSERT_TRUE(wait_for(
      8, [&] { return current()["n"] == 2; }, "its scene followed"));
}

}  // namespace
}  // namespace tess::testing::net
