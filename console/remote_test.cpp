#include "console/remote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "console/console_routes.h"
#include "console/discovery.h"
#include "console/follower.h"
#include "console/osc.h"
#include "console/test_udp.h"
#include "core/data_folder.h"
#include "core/settings_file.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "show/annotations.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/scenes.h"
#include "tests/support/sanitizers.h"
#include "tests/support/threads.h"

namespace tess::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Waits for a condition a follower thread makes true (a failure shows what was seen).
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the limit right even if the system time is set during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// Owns one temporary data folder and one route table per test. The scene and remote state is
// global, so it is reset both before and after a test; otherwise one test's active scene would
// decide another's result.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's unique name over the X's, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tess_console_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    show::reset_change_state_for_tests();
    show::reset_host_prefs_for_tests();
    show::reset_scenes_for_tests();
    reset_remote_for_tests();
    // The lambda asks for the owner each time it is called, so a later set_remote is seen without
    // registering again.
    show::set_scene_owner_source([] { return show::SceneOwner{scene_owner(), remote_allow()}; });
    register_console_routes(routes_);
  }
  void TearDown() override {
    // The follower goes first: it runs on its own thread and could otherwise touch the scenes and
    // the folder while they are being cleared.
    stop_console_osc();
    show::reset_scenes_for_tests();
    reset_remote_for_tests();
    // With an error_code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs a route handler in-process, without a server. The path must be registered, because the
  // looked-up handler is called directly.
  http::FakeRequest call(const std::string& method, const std::string& target) {
    http::FakeRequest r(method, target, "127.0.0.1");
    // The table is keyed by path alone, while the request keeps its query. Without a '?', find
    // gives npos and substr keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    (*(method == "GET" ? routes_.find_get(path) : routes_.find_post(path)))(r);
    return r;
  }
  void scenes(std::initializer_list<const char*> names) {
    // The tests count on the nth name saved in an empty folder getting number n. A failed ASSERT
    // leaves this helper, not the test that called it.
    for (const char* n : names) ASSERT_TRUE(show::save_snapshot(n));
  }
  // The active scene's number, or nullopt when the current scene has none, so it can be compared
  // with a plain number.
  static std::optional<long long> active() {
    const Json c = show::current_scene();
    return c["n"].is_number() ? std::optional(c["n"].get<long long>()) : std::nullopt;
  }
  fs::path dir_;
  http::RouteTable routes_;
};

// Scene 7 is active throughout, as after a move by hand. Event 5 is new although 5 was also
// applied last, because 7 is active; state report 5 is not, because it repeats the last one. With
// nothing applied yet, a report of 7 matches the active scene and is not new, while 5 is.
TEST_F(Console, DeskSceneIsNew) {
  scenes({"1", "2", "3", "4", "5", "6", "7"});
  show::_set_current("7", 7);
  const struct {
    long long num;
    std::optional<long long> last;
    bool event, want;
  } cases[] = {{5, 5, true, true},
               {7, 5, true, false},
               {5, 5, false, false},
               {6, 5, false, true},
               {7, std::nullopt, false, false},
               {5, std::nullopt, false, true}};
  for (const auto& c : cases)
    EXPECT_EQ(_desk_scene_is_new(c.num, c.last, c.event), c.want) << c.num << " " << c.last.value_or(-1) << c.event;
}

// The console owns the scenes when allow, osc and osc_store are all on. With allow on and either
// of the others off, the owner is "streamdeck"; with allow off it is "manual", whatever the other
// two say.
TEST_F(Console, SceneOwnerRule) {
  const struct {
    bool allow, osc, store;
    const char* want;
  } cases[] = {{true, true, true, "console"},
               {true, true, false, "streamdeck"},
               {true, false, true, "streamdeck"},
               {false, true, true, "manual"},
               {false, false, false, "manual"}};
  for (const auto& c : cases) {
    set_remote(Json{{"allow", c.allow}, {"osc", c.osc}, {"osc_store", c.store}});
    EXPECT_EQ(scene_owner(), c.want);
  }
}

TEST_F(Console, RemoteRecallRoutes) {
  scenes({"A", "B", "C"});
  ASSERT_TRUE(show::rename_snapshot("B", "Bee"));
  // The list order becomes the numbering: C is 1, A is 2, Bee is 3. The rename has to come first,
  // since the list uses the new name.
  ASSERT_TRUE(show::renumber_snapshots({"C", "A", "Bee"}));
  EXPECT_EQ(call("POST", "/remote/recall?n=1").code, 403);
  EXPECT_EQ(call("POST", "/remote/recall?n=1").out, "");
  EXPECT_EQ(call("POST", "/remote/allow?on=1").code, 200);
  auto r = call("POST", "/remote/recall?n=1");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(Json::parse(r.out)["recalled"], "C");
  EXPECT_EQ(show::current_scene(), (Json{{"name", "C"}, {"n", 1}}));
  // Read from disk, to show that the recall was also saved and not just kept in memory.
  EXPECT_EQ(settings::load_path(show::scene_root() / "current.json")->value("name", ""), "C");
  EXPECT_EQ(call("POST", "/remote/recall?n=99").code, 404);
  // A number that does not parse gets the same answer as a scene that does not exist.
  EXPECT_EQ(call("POST", "/remote/recall?n=abc").code, 404);
  EXPECT_EQ(Json::parse(call("POST", "/remote/recall?name=A").out)["recalled"], "A");
  EXPECT_EQ(Json::parse(call("GET", "/remote/scenes").out)["scenes"],
            Json::parse(R"([{"n": 1, "name": "C", "active": false}, {"n": 2, "name": "A", "active": true},
                            {"n": 3, "name": "Bee", "active": false}])"));
  // Recall is still allowed here, so the refusal below comes from the console now owning the
  // scenes.
  set_remote(Json{{"osc", true}, {"osc_store", true}});
  r = call("POST", "/remote/recall?n=3");
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(Json::parse(r.out)["error"], "recall from the console");
  // The switch is saved, beside the write-names flag kept by the annotation routes.
  show::set_write_names(true);
  call("POST", "/remote/allow?on=0");
  // Both members are read back from the file, which shows that saving one switch keeps the other.
  const auto file = settings::load("remote.json");
  EXPECT_EQ(file->value("allow", true), false);
  EXPECT_EQ(file->value("write_names", false), true);
}

TEST_F(Console, ConfigRouteCleansAndSavesOnlyRealChanges) {
  EXPECT_EQ(call("POST", "/console/config?port=abc").code, 200);
  // A port that is not a number changes nothing, so no file may have been written.
  EXPECT_FALSE(settings::load("remote.json"));
  // Each value is bad in its own way. The address loses its semicolon and space, the offset 5000
  // is held at 999 and the port 70000 at 65535, the family is lower-cased, and the subscription
  // "$$" gives way to the default.
  auto r = Json::parse(call("POST",
                            "/console/config?addr=10.0.0.5:10023;rm%20-rf&name=FOH%20X32!&offset=5000"
                            "&family=WING&subscribe=%24%24&mode=listen&port=70000")
                           .out);
  EXPECT_EQ(r["addr"], "10.0.0.5:10023rm-rf");
  EXPECT_EQ(r["name"], "FOH X32!");
  EXPECT_EQ(r["offset"], 999);
  EXPECT_EQ(r["family"], "wing");
  EXPECT_EQ(r["subscribe"], "/xremote");
  EXPECT_EQ(r["mode"], "listen");
  EXPECT_EQ(r["port"], 65535);
  EXPECT_EQ(settings::load("remote.json")->value("osc_name", ""), "FOH X32!");
  // An unknown family does not leave the earlier "wing" in place; the family then follows from the
  // mode, and poll mode gives "x32".
  r = Json::parse(call("POST", "/console/config?family=mackie&mode=poll").out);
  EXPECT_EQ(r["family"], "x32");
  // An older version's member is dropped at load; missing members take their defaults.
  settings::save("remote.json", Json{{"allow", true}, {"source", "old"}});
  // The file was written behind the module's back, so it has to be loaded before remote() can show
  // it.
  load_remote();
  EXPECT_FALSE(remote().contains("source"));
  EXPECT_EQ(remote()["osc_offset"], 1);
  EXPECT_TRUE(remote_allow());
}

TEST_F(Console, LockstepStoreNumbersTheSceneAsTheConsole) {
  scenes({"Intro"});
  set_remote(Json{{"allow", true}});
  // There is no scene 10 yet, so the store creates it; with no name from the console it is called
  // "Scene 10".
  ASSERT_TRUE(_apply_console_scene(10, true, std::nullopt));
  EXPECT_EQ(show::current_scene(), (Json{{"name", "Scene 10"}, {"n", 10}}));
  // The number has to agree in three places: the current scene, the scene list and the scene's own
  // meta.json.
  EXPECT_EQ(show::list_snapshots()["Scene 10"]["n"], 10);
  const auto meta =
      settings::load_path(show::scene_root() / show::list_snapshots()["Scene 10"].value("slug", "") / "meta.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->value("n", 0), 10);
  EXPECT_EQ(console_last()["result"], "created");
  EXPECT_EQ(console_last()["stored"], 10);
  // A title from the console names the placeholder scene; a scene named by hand keeps its name.
  take_console_title(10, "Act 2");
  take_console_title(1, "Overture");
  EXPECT_TRUE(show::list_snapshots().contains("Act 2"));
  EXPECT_TRUE(show::list_snapshots().contains("Intro"));
  // With storing off, an unknown number is not created; the call fails and the report says why.
  EXPECT_FALSE(_apply_console_scene(42, false, std::nullopt));
  EXPECT_EQ(console_last()["result"], "no scene 42");
  set_remote(Json{{"allow", false}});
  // Switching allow off stops the store as well, even though store_on is passed as true.
  EXPECT_FALSE(_apply_console_scene(1, true, std::nullopt));
}

// An X32 stand-in on 127.0.0.1: answers the scene query with its current index and pushes
// scene changes to whoever asked.
class FakeX32 {
 public:
  FakeX32() {
    // The socket and port are ready before the thread starts, because serve uses the descriptor at
    // once.
    fd_ = testing::udp_socket(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeX32() {
    // Stop, join, then close: the thread may still be receiving on the descriptor. Its short
    // receive wait is what lets it notice stop_ without any traffic.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void set_scene(int idx) {
    // Stored before the push, so a query answered at the same moment already gets the new index.
    // Before a client has written, the push sends nothing and the stored value waits for the first
    // query.
    scene_ = idx;
    push(idx);
  }
  void push(int idx) {
    sockaddr_in to;
    {
      // The address is copied under the lock and the send happens outside it, so serve and the
      // test thread can both push.
      std::lock_guard hold(client_mu_);
      if (!client_known_) return;
      to = client_;
    }
    const std::string m = _osc_enc("/-show/prepos/current", {int32_t(idx)});
    sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::atomic<int> queries{0};

 private:
  void serve() {
    while (!stop_) {
      sockaddr_in from{};
      const auto got = testing::recv_from_within(fd_, 50, &from);
      if (!got) continue;
      auto m = _osc_dec(*got);
      if (!m) continue;
      {
        std::lock_guard hold(client_mu_);
        // Any message that decodes makes its sender the target of later pushes, and the latest
        // sender replaces the one before.
        client_ = from;
        client_known_ = true;
      }
      if (m->address == "/-show/prepos/current") {
        ++queries;
        push(scene_);
      } else if (m->address.rfind("/-show/showfile/scene/", 0) == 0) {
        // The prefix is 22 characters long, so the three after it are the scene index:
        // ".../scene/009" is answered with "Desk 009" on the same address.
        const std::string reply = _osc_enc(m->address, {std::string("Desk ") + m->address.substr(22, 3)});
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
  }
  int fd_ = -1, port_ = 0;
  // Atomic because the test thread sets it while serve reads it; the client address is guarded by
  // client_mu_ instead.
  std::atomic<int> scene_{0};
  std::atomic<bool> stop_{false};
  std::mutex client_mu_;
  bool client_known_ = false;
  sockaddr_in client_{};
  std::thread thread_;
};

TEST_F(Console, FollowsAnX32WithoutUndoingAMoveByHand) {
  scenes({"S1", "S2", "S3", "S4", "S5", "S6", "S7"});
  show::_set_current("S5", 5);
  FakeX32 desk;
  // No client is known yet, so this sends nothing; the follower learns index 4 from the answer to
  // its own query.
  desk.set_scene(4);
  set_remote(Json{{"allow", true}, {"osc", true}, {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
  start_console_osc();
  // Already on index 4 + 1 at start: nothing is recalled, 4 is remembered.
  ASSERT_TRUE(eventually([] { return console_last()["idx"] == 4; }));
  EXPECT_EQ(active(), 5);
  EXPECT_TRUE(console_last()["result"].is_null());
  EXPECT_EQ(console_last()["target"], "127.0.0.1");
  // The operator moves by hand; the desk reporting 4 again changes nothing.
  ASSERT_TRUE(show::load_snapshot("S7"));
  desk.push(4);
  // A recall that must not happen cannot be polled for, so the test gives it time to show up. The
  // report equals the last one, and that is why it is not new although scene 7 is active.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(active(), 7);
  // Index 5 with the default offset of 1 is scene 6, and it differs from the last report, so it is
  // recalled.
  desk.set_scene(5);
  // The report follows the recall.
  ASSERT_TRUE(eventually([] { return active() == 6 && console_last()["result"] == "recalled"; }));
  EXPECT_FALSE(osc_seen().empty());
}

TEST_F(Console, LockstepAsksTheDeskForTheSceneName) {
  scenes({"S1"});
  FakeX32 desk;
  desk.set_scene(0);
  set_remote(Json{
      {"allow", true}, {"osc", true}, {"osc_store", true}, {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
  start_console_osc();
  // The first report has to be in before the scene moves, so that index 9 arrives as a change.
  ASSERT_TRUE(eventually([] { return console_last()["idx"] == 0; }));
  desk.set_scene(9);
  ASSERT_TRUE(eventually([] { return active() == 10 && console_last()["stored"] == 10; }));
  // The name is asked for by the desk's own index, 9, while the scene is stored under number 10.
  EXPECT_EQ(show::current_scene()["name"], "Desk 009");
}

TEST_F(Console, AFloodAppliesTheLatestScene) {
  scenes({"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10"});
  show::_set_current("S1", 1);
  FakeX32 desk;
  desk.set_scene(0);
  set_remote(Json{{"allow", true}, {"osc", true}, {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
  start_console_osc();
  ASSERT_TRUE(eventually([] { return console_last()["idx"] == 0; }));
  // These are indexes 1 to 8, scenes 2 to 9. Scene 10 is not among them, so reaching it proves
  // that the last message was applied and not lost behind the flood.
  for (int i = 0; i < 100; ++i) desk.push(1 + i % 8);
  desk.set_scene(9);
  ASSERT_TRUE(eventually([] { return active() == 10 && console_last()["idx"] == 9; }));
}

// Counts threads by name, so the text must match the name the follower thread carries. At 14
// characters it fits the 15 that Linux keeps.
int followers_running() {
  return tess::testing::threads_named("console-follow");
}

// Configuration changes arriving together (two POST /console/config at once) leave one
// follower, and a stop ends it.
TEST_F(Console, ConcurrentStartsLeaveOneFollower) {
  // Listen mode needs no desk: a free port is enough to keep a follower running.
  set_remote(Json{{"osc", true}, {"osc_mode", "listen"}, {"osc_listen_port", testing::free_udp_port()}});
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] {
        // Each caller counts itself in and spins until all eight are there, so that the starts
        // really overlap.
        ++ready;
        while (ready < 8) std::this_thread::yield();
        start_console_osc();
      });
    for (auto& t : callers) t.join();
    // Polled, because a follower that was replaced may need a moment to end.
    EXPECT_TRUE(eventually([] { return followers_running() == 1; }))
        << "round " << round << ": " << followers_running();
  }
  stop_console_osc();
  EXPECT_TRUE(eventually([] { return followers_running() == 0; })) << followers_running();
}

TEST(ConsoleNames, KeptAsTheDeskSaysThemAndMatchedLikeWithLike) {
  // Control characters and invalid bytes go, inner spaces stay and the ends are trimmed. The last
  // case stops at 40 bytes: 38 letters and one two-byte character fit, and the second is dropped
  // whole rather than split. The literal before "C1" is broken in two because those letters would
  // otherwise be read as part of the hex escape.
  const struct {
    std::string raw, kept;
  } cases[] = {{"FOH X32 (A)", "FOH X32 (A)"},
               {"Mon+IEM 1/2", "Mon+IEM 1/2"},
               {"B\xC3\xBChne", "B\xC3\xBChne"},
               {"  Stage\r\nLeft\x7F ", "StageLeft"},
               {"bad \xFF byte \xC2\x85"
                "C1",
                "bad  byte C1"},
               {std::string(38, 'x') + "\xC3\xBC\xC3\xBC", std::string(38, 'x') + "\xC3\xBC"}};
  for (const auto& c : cases) EXPECT_EQ(clean_desk_name(c.raw), c.kept) << c.raw;
  // A name saved by an older version, cleaned, still finds the desk.
  EXPECT_EQ(desk_name_key("FOH X32 (A)"), desk_name_key("FOH X32 A"));
  // Brackets, plus signs and slashes do not count in the key, but letters do, so A and B stay two
  // desks.
  EXPECT_EQ(desk_name_key("Mon+IEM 1/2"), desk_name_key("MonIEM 12"));
  EXPECT_NE(desk_name_key("FOH X32 (A)"), desk_name_key("FOH X32 B"));
}

TEST_F(Console, ListenModeTakesEventsAsRecalls) {
  scenes({"S1", "S2", "S3", "S4"});
  show::_set_current("S4", 4);
  const int port = testing::free_udp_port();
  // Without a console address nothing is taken from anyone.
  set_remote(Json{{"allow", true}, {"osc", true}, {"osc_mode", "listen"}, {"osc_listen_port", port}});
  start_console_osc();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Start gives no sign that the port is bound, and datagrams sent too early are lost, hence the
  // repeats. Index 1 would be scene 2.
  for (int i = 0; i < 10; ++i) {
    testing::send_to(fd, port, _osc_enc(LISTEN_SCENE_ADDR, {int32_t(1)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(console_last()["result"], "no console address set: scene events are ignored");
  EXPECT_NE(active(), 2);
  // Just the address is replaced; mode and port stay as they were. The second start makes the
  // follower use it.
  set_remote(Json{{"osc_addr", "127.0.0.1"}});
  start_console_osc();
  // Another host's events are dropped.
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // This is 127.0.0.2. Linux lets a socket bind to any 127.x address, which gives a second host
  // without a second machine.
  from.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  for (int i = 0; i < 10; ++i) {
    testing::send_to(stranger, port, _osc_enc(LISTEN_SCENE_ADDR, {int32_t(0)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(stranger);
  EXPECT_NE(active(), 1) << "a scene event from 127.0.0.2 was taken";
  auto send2 = [&] { testing::send_to(fd, port, _osc_enc(LISTEN_SCENE_ADDR, {int32_t(2)})); };
  ASSERT_TRUE(eventually([&] {
    send2();
    return active() == 3;
  }));
  // The same index 2 is then sent again and must bring scene 3 back. In poll mode a repeated
  // report would be ignored; here it is an event and is compared with the active scene.
  ASSERT_TRUE(show::load_snapshot("S1"));
  ASSERT_TRUE(eventually([&] {
    send2();
    return active() == 3;
  }));
  close(fd);
}

// A desk stand-in on TCP 127.0.0.1 that sends what the test gives it.
class FakeTcpDesk {
 public:
  FakeTcpDesk() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one, and getsockname reads it back below.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening from the start lets the follower connect before the test calls accept_within; the
    // connection waits in the backlog.
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeTcpDesk() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  int port() const { return port_; }
  // Waits up to ms for a client. A new connection replaces the one before, which is closed first.
  bool accept_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    if (conn_ >= 0) close(conn_);
    conn_ = accept(fd_, nullptr, nullptr);
    return conn_ >= 0;
  }
  // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
  // end the whole test program.
  void send(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the client sent, up to a line end.
  std::string read_line(int ms) {
    // Reads byte by byte so that a following line stays in the socket for the next call. The time
    // limit applies to each byte; on a timeout or a close, what came so far is returned.
    std::string out;
    char c;
    pollfd p{conn_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0 && recv(conn_, &c, 1, 0) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out;
  }
  void hang_up() {
    close(conn_);
    // Marks the descriptor as gone, so that neither accept_within nor the destructor closes it
    // again.
    conn_ = -1;
  }
  // Sends `chunk` again and again until the client cuts the connection (true) or the time
  // is up (false).
  bool flood_until_cut(const std::string& chunk, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // A full send buffer (EAGAIN) just means the client reads slowly; other errors mean the
      // connection is gone.
      if (::send(conn_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
          errno != EWOULDBLOCK)
        return true;
      char b[256];
      // Zero bytes is the client's orderly close. Anything it did send is read and thrown away.
      if (::recv(conn_, b, sizeof b, MSG_DONTWAIT) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int fd_ = -1, port_ = 0, conn_ = -1;
};

TEST_F(Console, AllenHeathFeedFollowsAndReconnects) {
  scenes({"S1", "S2", "S3"});
  ASSERT_TRUE(show::renumber_snapshots({"S1", "S2", "S3"}));
  FakeTcpDesk desk;
  // The offset is 0 because the MIDI feed already counts from 1: bank 0, program 1 gives 0 x 128 +
  // 1 + 1 = 2. The "s" suffix on the bytes below matters, since a plain C string would end at the
  // first zero byte.
  set_remote(Json{{"allow", true},
                  {"osc", true},
                  {"osc_family", "ah"},
                  {"osc_offset", 0},
                  {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
  start_console_osc();
  ASSERT_TRUE(desk.accept_within(3000));
  desk.send("\xB0\x00\x00\xC0\x01"s);  // bank 0, program 1: scene 2
  ASSERT_TRUE(eventually([] { return active() == 2; }));
  desk.hang_up();
  // The client connects again after 2 s and goes on from there.
  ASSERT_TRUE(desk.accept_within(5000));
  // No bank select this time: the bank is 0 on the new connection, so program 2 is scene 3.
  desk.send("\xC0\x02"s);
  ASSERT_TRUE(eventually([] { return active() == 3; }));
  EXPECT_EQ(osc_seen().back()["addr"], "MIDI PC");
}

// A desk that sends without end is cut off past the per-peer budget and left alone for a
// while, whichever feed it speaks.
TEST_F(Console, AFloodingDeskIsDroppedAndLeftAloneForAWhile) {
#if defined(TESS_UNDER_SANITIZER)
  // A sanitized debug build reads below the per-peer budget, so no flood can reach it; the
  // plain build tests the cut.
  GTEST_SKIP() << "the reader is too slow under a sanitizer to be flooded";
#endif
  for (const char* family : {"yamaha", "ah"}) {
    SCOPED_TRACE(family);
    FakeTcpDesk desk;
    set_remote(Json{{"allow", true},
                    {"osc", true},
                    {"osc_family", family},
                    {"osc_offset", 0},
                    {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
    start_console_osc();
    ASSERT_TRUE(desk.accept_within(3000));
    // Neither flood names a scene. The text lines carry an address the feed does not know, and
    // 0x7F is a data byte with no status before it, so the cut can come from volume alone.
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += std::string(family) == "yamaha" ? "NOTIFY sscurrent_ex junk 1\n" : "\x7f";
    EXPECT_TRUE(desk.flood_until_cut(chunk, 4000));
    // The wait is longer than the usual 2 s before a reconnect, so silence here shows the hold and
    // not the ordinary delay.
    EXPECT_FALSE(desk.accept_within(2500)) << "tried again inside the hold";
    stop_console_osc();
  }
}

TEST_F(Console, YamahaFeedAsksAndFollows) {
  scenes({"S1", "S2", "S3", "S4", "S5", "S6"});
  show::_set_current("S1", 1);
  FakeTcpDesk desk;
  set_remote(Json{{"allow", true},
                  {"osc", true},
                  {"osc_family", "yamaha"},
                  {"osc_offset", 0},
                  {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
  start_console_osc();
  ASSERT_TRUE(desk.accept_within(3000));
  EXPECT_EQ(desk.read_line(2000), "devinfo productname");
  desk.send("OK devinfo productname \"CL5\"\n");
  EXPECT_EQ(desk.read_line(2000), "sscurrent_ex MIXER:Lib/Scene");
  // An "OK" line is a state report. It is the first one, so it is compared with the active scene
  // 1, and 4 is recalled.
  desk.send("OK sscurrent_ex MIXER:Lib/Scene 4\n");
  ASSERT_TRUE(eventually([] { return active() == 4; }));
  desk.send("NOTIFY sscurrent_ex MIXER:Lib/Scene 6\n");
  ASSERT_TRUE(eventually([] { return active() == 6; }));
}

TEST_F(Console, YamahaLockstepTakesTheDeskTitle) {
  scenes({"S1"});
  FakeTcpDesk desk;
  set_remote(Json{{"allow", true},
                  {"osc", true},
                  {"osc_store", true},
                  {"osc_family", "yamaha"},
                  {"osc_offset", 1},
                  {"osc_addr", "127.0.0.1:" + std::to_string(desk.port())}});
  start_console_osc();
  ASSERT_TRUE(desk.accept_within(3000));
  EXPECT_EQ(desk.read_line(2000), "devinfo productname");
  // This product has two scene lists, so two queries follow.
  desk.send("OK devinfo productname \"TF1\"\n");
  EXPECT_EQ(desk.read_line(2000), "sscurrent_ex scene_a");
  EXPECT_EQ(desk.read_line(2000), "sscurrent_ex scene_b");
  desk.send("NOTIFY sscurrent_ex scene_a 5\n");
  // Console scene 5 is stored as "Scene 6", then the desk's title names it.
  EXPECT_EQ(desk.read_line(3000), "ssinfo_ex scene_a 5");
  // The placeholder must exist before the title is sent, so that the test sees both steps: stored
  // first, renamed after.
  ASSERT_TRUE(eventually([] { return show::list_snapshots().contains("Scene 6"); }));
  desk.send("OK ssinfo_ex scene_a 5 \"05\" \"Finale\" \"\" user\n");
  ASSERT_TRUE(eventually([] { return show::current_scene() == Json{{"name", "Finale"}, {"n", 6}}; }));
  EXPECT_TRUE(show::list_snapshots().contains("S1"));
}

}  // namespace
}  // namespace tess::console
