// The client against a stand-in unit on a loopback port.
#include "backends/shure/shure_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/data_folder.h"
#include "tests/support/http_client.h"
#include "tests/support/threads.h"

namespace tess::backends::shure {
namespace {

using namespace std::chrono_literals;

// A unit on 127.0.0.1: records what it is sent, answers each command through `reply`, and
// sends whatever the test pushes. One connection at a time, as a real unit.
class FakeUnit {
 public:
  using Reply = std::function<std::string(const std::string& cmd)>;
  // The thread starts in the constructor's body, after every member is initialised, because run()
  // uses the flags and the mutex declared below thread_. The listening socket exists by then too,
  // so port() is valid as soon as the object is.
  explicit FakeUnit(Reply reply = nullptr) : reply_(std::move(reply)) {
    fd_ = testing::listen_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // Both loops look at stop_ between short polls, so the join ends soon. The descriptor is closed
  // only after the join, since the thread may still be polling it.
  ~FakeUnit() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepts() const { return accepts_; }
  std::string received() {
    std::lock_guard<std::mutex> h(m_);
    return received_;
  }
  // Only queues the bytes: serve() sends them on its next turn. Bytes pushed before a client has
  // connected wait in out_ for the connection, so a test may push straight after start().
  void push(const std::string& bytes) {
    std::lock_guard<std::mutex> h(m_);
    out_ += bytes;
  }
  // The flag is used up by the serve() loop that sees it, so one call ends one connection and the
  // listener then accepts the next.
  void drop() { drop_ = true; }
  void set_reply(Reply r) {
    std::lock_guard<std::mutex> h(m_);
    reply_ = std::move(r);
  }

 private:
  // Serves a connection to its end before accepting another. The 20 ms poll keeps accept() from
  // blocking, which would leave the destructor waiting in its join.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepts_;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    // Holds an unfinished command between reads. It is local, so half a command from a lost
    // connection can't be joined to the first bytes of the next one.
    std::string pending;
    char b[4096];
    while (!stop_ && !drop_.exchange(false)) {
      std::string out;
      {
        // The queue is swapped out under the lock and sent without it, so a slow send doesn't
        // block a test that calls push() or received().
        std::lock_guard<std::mutex> h(m_);
        out.swap(out_);
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test process.
      if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10) <= 0) continue;
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) return;
      // The lock is held while reply_ runs, so a reply function must not call push(), received()
      // or set_reply() on the same unit: the mutex isn't recursive and the thread would deadlock.
      std::lock_guard<std::mutex> h(m_);
      received_.append(b, static_cast<size_t>(n));
      pending.append(b, static_cast<size_t>(n));
      size_t at;
      // One read may hold several commands or part of one. For "< GET MODEL >" and its line end,
      // at is 12: the command is the first 13 characters, and 15 are erased so that the line end
      // goes too.
      while ((at = pending.find(">\r\n")) != std::string::npos) {
        const std::string cmd = pending.substr(0, at + 1);
        pending.erase(0, at + 3);
        // The answer joins the same queue as pushed bytes and goes out on the next turn of the
        // loop, behind whatever was queued earlier.
        if (reply_) out_ += reply_(cmd);
      }
    }
  }
  Reply reply_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> accepts_{0};
  std::mutex m_;
  std::string received_, out_;
};

// Answers the identity questions like a unit of that model.
FakeUnit::Reply unit_of(const std::string& model) {
  // Commands are compared whole, spaces included. An empty answer adds nothing to the queue, so
  // the unit stays silent on every other command.
  return [model](const std::string& cmd) -> std::string {
    if (cmd == "< GET MODEL >") return "< REP MODEL {" + model + "} >";
    if (cmd == "< GET DEVICE_ID >") return "< REP DEVICE_ID {Rack} >";
    return "";
  };
}

// Polls a condition that another thread brings about. The last call to ok() after the deadline
// catches a change that came during the final sleep.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Gives each test its own data folder and, through start(), a client wired to one FakeUnit. A
// FakeUnit is a local of the test body, so it is gone before TearDown() stops the client.
class ShureConn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's cache files.
    dir_ = std::filesystem::temp_directory_path() / ("shure_conn_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    core::set_data_dir(dir_);
  }
  void TearDown() override {
    if (client_) client_->stop_polling();
    std::filesystem::remove_all(dir_);
  }
  // A polling client that knows only the unit on 127.0.0.1 and never discovers.
  ShureClient& start(FakeUnit& u, const std::string& model = "ULXD4") {
    ShureOptions o;
    o.port = u.port();
    o.discovery = false;
    // Times are in seconds and cut short so that losses and retries happen within a test. The
    // silence limit of 0.6 spans twelve receive timeouts of 0.05, and several tests below rely on
    // the 0.2 retry delay.
    o.timings.retry_delay = 0.2;
    o.timings.poll_period = 0.05;
    o.timings.recv_timeout = 0.05;
    o.timings.silence_limit = 0.6;
    o.timings.charger_poll = 0.2;
    o.timings.transmitter_poll = 0.2;
    client_ = std::make_shared<ShureClient>(std::vector<std::string>{}, o);
    // The model given here is provisional: the unit's own MODEL answer replaces it. Tests that
    // wait for another model in dev() thereby know that the unit has been heard.
    client_->_publish(FoundUnit{"127.0.0.1", model, "Shure Device"});
    client_->start_polling();
    return *client_;
  }
  // Takes a fresh snapshot on each call and gives an empty value while the unit isn't listed,
  // which tests detect with is_object().
  Json dev() {
    const Json s = client_->get_status();
    return s.contains("127.0.0.1") ? s["127.0.0.1"] : Json();
  }
  Json ch(int n) {
    // One snapshot serves both the check and the lookup, so the channel can't vanish in between.
    // Channels are keyed by their number as text.
    const Json d = dev();
    return d.is_object() && d["channels"].contains(std::to_string(n)) ? d["channels"][std::to_string(n)] : Json();
  }

  std::filesystem::path dir_;
  std::shared_ptr<ShureClient> client_;
};

TEST_F(ShureConn, AsksSubscribesAndTurnsTheStreamIntoRecords) {
  FakeUnit u(unit_of("ULXD4D"));
  start(u);
  // METER_RATE belongs to the last of the opening commands, so once it has arrived the whole
  // opening can be compared.
  ASSERT_TRUE(eventually([&] { return u.received().find("METER_RATE") != std::string::npos; }));
  // rfind with position 0 matches only at the very start, so this also proves that nothing was
  // sent ahead of these five commands.
  EXPECT_EQ(u.received().rfind("< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n< GET 0 ALL >\r\n"
                               "< SET 0 METER_RATE 100 >\r\n",
                               0),
            0u);
  // Two messages in one piece, with no line end between them: the client has to split the stream
  // at the angle brackets.
  u.push("< SAMPLE 1 ALL AX 068 042 >< REP 1 FREQUENCY 578350 >");
  ASSERT_TRUE(eventually([&] { return ch(1).is_object() && ch(1)["rf_level"] == 100; }));
  EXPECT_EQ(ch(1)["frequency"], "578.350 MHz");
  EXPECT_EQ(dev()["model"], "ULXD4D");
  EXPECT_EQ(dev()["device_id"], "Rack");
  EXPECT_EQ(dev()["online"], true);
  // Known channels are asked for their batteries.
  EXPECT_TRUE(eventually(
      [&] { return u.received().find("< GET 1 BATT_RUN_TIME >\r\n< GET 1 TX_BATT_MINS >") != std::string::npos; }));
}

TEST_F(ShureConn, ALostConnectionZeroesTheCardsAndIsTriedAgain) {
  FakeUnit u(unit_of("AD4D"));
  start(u);
  u.push("< SAMPLE 3 ALL 4 31 100 100 BB 05 040 05 035 >");
  // The levels must be seen non-zero first, or the zeros checked after the drop would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return ch(3).is_object() && ch(3)["q_level"] == 4; }));
  u.drop();
  ASSERT_TRUE(eventually([&] { return dev()["online"] == false; }));
  EXPECT_EQ(ch(3)["online"], false);
  EXPECT_EQ(ch(3)["rf_level"], 0);
  EXPECT_EQ(ch(3)["audio_level"], 0);
  EXPECT_EQ(ch(3)["q_level"], "N/A");
  // The second accept shows the retry. This unit answers the opening questions, so it is heard
  // again and returns to online without a push.
  ASSERT_TRUE(eventually([&] { return u.accepts() == 2 && dev()["online"] == true; }));
}

TEST_F(ShureConn, SilenceCountsAsALossAndTheUnitMustSpeakBeforeItIsOnlineAgain) {
  FakeUnit u;  // accepts, never answers
  start(u);
  // The first connection counts as online before the unit has said anything. Only after a loss
  // does the client wait for data, which the rest of this test checks.
  ASSERT_TRUE(eventually([&] { return dev()["online"] == true; }));
  // Nothing closes the socket here; the 0.6 s silence limit alone takes the unit offline.
  ASSERT_TRUE(eventually([&] { return dev()["online"] == false; }));
  ASSERT_TRUE(eventually([&] { return u.accepts() >= 2; }));
  // Connected again, yet silent: still offline.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dev()["online"], false);
  // A single message is enough to bring the unit back, and it is also applied: the RF figure 048
  // gives level 60, where 068 gave 100 in the first test.
  u.push("< SAMPLE 2 ALL AX 048 042 >");
  ASSERT_TRUE(eventually([&] { return dev()["online"] == true; }));
  EXPECT_EQ(ch(2)["rf_level"], 60);
}

TEST_F(ShureConn, GarbageOnTheWireLeavesTheConnectionUp) {
  FakeUnit u(unit_of("ULXD4D"));
  start(u);
  ASSERT_TRUE(eventually([&] { return dev()["model"] == "ULXD4D"; }));
  std::string noise;
  // 131 is odd, so each run of 256 steps yields every byte value once, including both angle
  // brackets and the zero byte.
  for (int i = 0; i < 300000; ++i) noise.push_back(static_cast<char>((i * 131) & 0xff));
  // After the noise comes a bracketed message of 100000 characters and then a valid one. The
  // reader has to get past both and still find the sample.
  u.push(noise + "<" + std::string(100000, 'z') + "> < SAMPLE 4 ALL 102 102 086 >");
  ASSERT_TRUE(eventually([&] { return ch(4).is_object() && ch(4)["audio_level"] == 64; }));
  // A single accept proves that the client read on over the same connection and didn't recover by
  // reconnecting.
  EXPECT_EQ(u.accepts(), 1);
  EXPECT_EQ(dev()["online"], true);
}

// Endless data past the per-peer budget: the unit is dropped and left alone for the hold,
// so a flooding host costs a bounded share of a core.
TEST_F(ShureConn, AFloodingUnitIsDroppedAndLeftAloneForAWhile) {
  FakeUnit u(unit_of("ULXD4D"));
  start(u);
  ASSERT_TRUE(eventually([&] { return dev()["model"] == "ULXD4D"; }));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string burst = std::string(64 * 1024, 'z');
    for (int i = 0; i < 400 && !stop; ++i) {  // at most 25 MB, at most 4 s
      u.push(burst);
      std::this_thread::sleep_for(10ms);
    }
  });
  // EXPECT and not ASSERT: returning here would destroy the flood thread before its join, and that
  // ends the process.
  EXPECT_TRUE(eventually([&] { return dev()["online"] == false; }, 3000ms)) << "the flood was never cut";
  // The wait is more than seven retry delays of 0.2 s, so an ordinary loss would have brought a
  // second connection by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(u.accepts(), 1) << "tried again inside the hold";
  stop = true;
  flood.join();
}

TEST_F(ShureConn, IdentifyFlashesAndTurnsTheFlashOff) {
  FakeUnit u(unit_of("AD4Q"));
  ShureClient& c = start(u);
  ASSERT_TRUE(eventually([&] { return c.connection("127.0.0.1") && dev()["model"] == "AD4Q"; }));
  EXPECT_FALSE(c.identify("10.0.0.99", 1));  // no connection
  ASSERT_TRUE(c.identify("127.0.0.1", 2, 0.05));
  // Waiting for the OFF pair is enough, because the ON pair is sent before it and can then be
  // looked up once without waiting.
  ASSERT_TRUE(
      eventually([&] { return u.received().find("< SET 2 FLASH OFF >\r\n< SET 0 FLASH OFF >") != std::string::npos; }));
  EXPECT_NE(u.received().find("< SET 2 FLASH ON >\r\n< SET 0 FLASH ON >"), std::string::npos);
  // Channel 0 addresses the unit as a whole, so one command goes out each way. The earlier flash
  // of channel 2 had "SET 2 FLASH OFF" between the two channel 0 commands, so it can't satisfy the
  // search below.
  ASSERT_TRUE(c.identify("127.0.0.1", 0, 0.05));
  EXPECT_TRUE(
      eventually([&] { return u.received().find("< SET 0 FLASH ON >\r\n< SET 0 FLASH OFF >") != std::string::npos; }));
  // A long flash is the client's thread: a stop ends its wait instead of leaving it behind.
  ASSERT_TRUE(c.identify("127.0.0.1", 1, 600));
  // A count of exactly one also shows that the threads of the two short flashes have ended.
  ASSERT_TRUE(eventually([] { return testing::threads_named("shure-identify") == 1; }));
  c.stop_polling();
  // The limit of 2 s against a flash of 600 s shows that the wait was interrupted and didn't run
  // out.
  EXPECT_TRUE(eventually([] { return testing::threads_named("shure-identify") == 0; }, 2000ms));
}

TEST_F(ShureConn, ChannelNamesGoOutCleanedOnlyForKnownChannels) {
  FakeUnit u(unit_of("ULXD4D"));
  ShureClient& c = start(u);
  // This message creates channel 1, the only one the client knows; naming channel 3 is refused for
  // that reason.
  u.push("< REP 1 CHAN_NAME {Old} >");
  ASSERT_TRUE(eventually([&] { return ch(1).is_object() && dev()["model"] == "ULXD4D"; }));
  EXPECT_FALSE(c.set_channel_name("127.0.0.1", 3, "Bass"));  // no such channel
  EXPECT_FALSE(c.set_channel_name("127.0.0.1", 1, "#!?"));   // cleans to nothing
  EXPECT_FALSE(c.set_channel_name("10.0.0.99", 1, "Bass"));  // no such unit
  // Braces delimit the value on the wire, so those in the name must go. Of the given text only
  // "Lead Vox", eight characters, is expected to reach the unit.
  ASSERT_TRUE(c.set_channel_name("127.0.0.1", 1, "{Lead} Vox #1\x01"));
  EXPECT_TRUE(eventually([&] { return u.received().find("< SET 1 CHAN_NAME {Lead Vox} >\r\n") != std::string::npos; }));
  // Feeds the message in without the socket, hence without its angle brackets. It turns the same
  // unit into a charger while channel 1 stays known.
  c.handle_message("127.0.0.1", "REP MODEL {SBC220}");
  EXPECT_FALSE(c.set_channel_name("127.0.0.1", 1, "Bass"));  // chargers have no names
}

TEST_F(ShureConn, ChargersArePolledBayByBayAndKeepTheirBayCount) {
  FakeUnit u(unit_of("SBC450"));
  start(u);
  // The last question for the last bay: once it is here, a full round over four bays has been sent
  // and its order can be checked.
  ASSERT_TRUE(eventually([&] { return u.received().find("< GET 4 BATT_TIME_TO_FULL >") != std::string::npos; }));
  EXPECT_NE(u.received().find("< GET 1 BATT_DETECTED >\r\n< GET 1 BATT_CHARGE >\r\n< GET 1 BATT_BARS >\r\n"
                              "< GET 1 BATT_STATE >\r\n< GET 1 BATT_TIME_TO_FULL >\r\n< GET 2 BATT_DETECTED >"),
            std::string::npos);
  // An SBC450 has four bays, so a fifth must not be asked for; the report for bay 7 below must not
  // create a channel either.
  EXPECT_EQ(u.received().find("< GET 5 BATT_DETECTED >"), std::string::npos);
  u.push("< REP 2 BATT_CHARGE 80 >< REP 7 BATT_CHARGE 10 >");
  ASSERT_TRUE(eventually([&] { return ch(2).is_object() && ch(2)["charge_percent"] == 80; }));
  EXPECT_FALSE(dev()["channels"].contains("7"));
}

TEST_F(ShureConn, ATransmitterIsAskedForItsMuteAndPower) {
  FakeUnit u;
  start(u);
  // The unit answers no question, so the word REPORT in place of REP is all that marks it as a
  // transmitter. The client then sets the model to P10T and starts asking for mute and power.
  u.push("< REPORT 1 CHAN_NAME {IEM 1} >");
  ASSERT_TRUE(eventually([&] {
    return u.received().find("< GET 1 RF_MUTE >\r\n< GET 2 RF_MUTE >\r\n< GET 1 RF_TX_LVL >") != std::string::npos;
  }));
  EXPECT_NE(u.received().find("< GET 1 CHAN_NAME >\r\n< GET 2 CHAN_NAME >"), std::string::npos);
  EXPECT_EQ(dev()["model"], "P10T");
}

TEST_F(ShureConn, AUnitThatNamesItselfHiddenIsDroppedAndLeftAlone) {
  FakeUnit u(unit_of("SBC441"));
  ShureClient& c = start(u);
  // start() lists the unit as an ULXD4; its own MODEL answer then reveals a hidden model. It has
  // to leave the status and be remembered as hidden, or the retry would connect again.
  ASSERT_TRUE(eventually([&] { return !dev().is_object() && c.hidden("127.0.0.1"); }));
  ASSERT_TRUE(eventually([&] { return c.connection("127.0.0.1") == nullptr; }));
  // Counted only after the connection is gone, so that an accept later than this can only be a new
  // attempt.
  const int seen = u.accepts();
  std::this_thread::sleep_for(400ms);  // two retry delays
  EXPECT_EQ(u.accepts(), seen);
}

TEST_F(ShureConn, PurgeDropsOfflineUnitsAndTheCacheForgetsThem) {
  FakeUnit u(unit_of("ULXD4D"));
  ShureClient& c = start(u);
  ASSERT_TRUE(eventually([&] { return dev()["online"] == true; }));
  // An online unit is not purged. Stopping the polling takes it offline, and the same call then
  // removes it.
  EXPECT_EQ(c.purge_offline(), 0);
  c.stop_polling();
  ASSERT_TRUE(eventually([&] { return dev()["online"] == false; }));
  EXPECT_EQ(c.purge_offline(), 1);
  EXPECT_TRUE(c.get_status().empty());
  // The cache file lies in the data folder chosen in SetUp(), so an empty one shows that the purge
  // reached the disk as well as the table.
  const Json cache = Json::parse(std::ifstream(dir_ / "devices_cache.json"));
  EXPECT_TRUE(cache.empty());
}

TEST_F(ShureConn, APickCopiesOnlyThePickedChannels) {
  ShureOptions o;
  // No polling is started: messages are handed in directly, so the table holds still and two reads
  // of it can be compared.
  o.discovery = false;
  ShureClient c({}, o);
  c._publish(FoundUnit{"10.0.0.1", "AD4Q", "Rack A"});
  c._publish(FoundUnit{"10.0.0.2", "ULXD4D", "Rack B"});
  for (const char* ip : {"10.0.0.1", "10.0.0.2"})
    for (int n = 1; n <= 4; ++n)
      c.handle_message(ip, "REP " + std::to_string(n) + " CHAN_NAME {Ch" + std::to_string(n) + "}");
  const Json all = c.get_status();
  // The picks cover nothing at all, one channel, a mix of good and bad numbers over two units, and
  // an unknown unit beside one with no channels picked.
  const std::vector<ChannelPick> picks = {
      {},
      {{"10.0.0.1", {"3"}}},
      {{"10.0.0.2", {"2", "1", "x", "01", "7"}}, {"10.0.0.1", {"4"}}},
      {{"10.0.0.9", {"1"}}, {"10.0.0.2", {}}},
  };
  for (const auto& pick : picks) {
    const Json got = c.get_channels(pick);
    // Cutting the full table with pick_channels() is the reference; get_channels() must give the
    // same result.
    EXPECT_EQ(got, pick_channels(all, pick)) << got.dump();
  }
  // Not vacuous: the second pick really holds a named channel, and a bad number picks nothing.
  EXPECT_EQ(c.get_channels(picks[1])["10.0.0.1"]["channels"]["3"]["name"], "Ch3");
  // Of the five entries only "2" and "1" count: "x" is no number, "01" is not the key "1", and
  // channel 7 doesn't exist.
  EXPECT_EQ(c.get_channels(picks[2])["10.0.0.2"]["channels"].size(), 2u);
}

// The meter table read under the lock equals the one cut from the full table: online channels
// only, a charger's bays past its count left out as the full table leaves them out.
TEST_F(ShureConn, MetersEqualThoseOfTheFullTable) {
  ShureOptions o;
  o.discovery = false;
  ShureClient c({}, o);
  c._publish(FoundUnit{"10.0.0.1", "AD4Q", "Rack A"});
  c._publish(FoundUnit{"10.0.0.2", "ULXD4D", "Rack B"});
  // The last field is the number of bays. All four are filled before the count is lowered to two.
  c._publish(FoundUnit{"10.0.0.3", "SBC220", "Charger", "", 4});
  c.handle_message("10.0.0.1", "SAMPLE 1 ALL AX 068 042");
  c.handle_message("10.0.0.1", "SAMPLE 3 ALL AX 048 040");
  c.handle_message("10.0.0.2", "SAMPLE 2 ALL 102 102 086");
  c.handle_message("10.0.0.1", "REP 2 CHAN_NAME {Ch2}");  // a channel that is known but sends no meters
  for (int bay = 1; bay <= 4; ++bay) c.handle_message("10.0.0.3", "REP " + std::to_string(bay) + " BATT_DETECTED YES");
  c._publish(FoundUnit{"10.0.0.3", "SBC220", "Charger", "", 2});  // the count shrinks: bays 3 and 4 are kept, unshown
  const Json got = c.get_meters();  // first: the full table drops the surplus bays as it copies
  const Json all = c.get_status();
  EXPECT_EQ(got, meter_rows(all)) << got.dump();
  EXPECT_EQ(c.device_count(), all.size());
  // Not vacuous: the sampled channels carry their levels, the silent one is absent.
  ASSERT_TRUE(got["10.0.0.1"].contains("1")) << got.dump();
  // A meter row is an array, so its order is fixed: audio level, RF level, RF in dBm.
  EXPECT_EQ(got["10.0.0.1"]["1"],
            Json::array({all["10.0.0.1"]["channels"]["1"]["audio_level"], all["10.0.0.1"]["channels"]["1"]["rf_level"],
                         all["10.0.0.1"]["channels"]["1"]["rf_dbm"]}));
  EXPECT_TRUE(got["10.0.0.1"].contains("3"));
  EXPECT_TRUE(got["10.0.0.2"].contains("2"));
  EXPECT_EQ(got["10.0.0.3"].size(), 2u) << "bays 3 and 4 are past the charger's count";
  EXPECT_EQ(got.size(), 3u);
}

// The status bytes of a rig in a few states, as the unit's first full answer and its meters
// leave them: the key order of each record is part of what the dashboard and the history read.
TEST(ShureStatusBytes, EachStateKeepsItsBytes) {
  // One rig state: the unit as found, the messages fed to it without angle brackets, and the exact
  // status text that must result. what names the case when a comparison fails.
  struct Case {
    const char* what;
    FoundUnit unit;
    std::vector<std::string> msgs;
    const char* bytes;
  };
  // The expected values show the conversions. Frequency 0578350 becomes 578.350 MHz. RF in dBm is
  // the raw figure less 120 on the AD4Q (100 gives -20, 31 gives -89) and less 128 on the ULXD4D
  // (102 gives -26, 30 gives -98). Battery readings of 255 and 65535 become "N/A" and a charge of
  // 255 becomes null, while a time to full of 0 stays 0. Bay 3 is left out because the charger has
  // two. Units read offline as no connection is made, though their channels may be online.
  const std::vector<Case> cases = {
      {"on air (quad receiver)",
       {"10.0.0.1", "AD4Q", "SL-Rack"},
       {"REP 1 CHAN_NAME {Lead Vox}", "REP 1 FREQUENCY 0578350", "REP 1 BATT_BARS 004", "REP 1 BATT_RUN_TIME 00120",
        "REP 1 QUAL 005", "REP 1 INT_DET NONE", "REP 1 SLOT_STATUS 1 LINKED.ACTIVE", "REP 1 SLOT_SHOWLINK_STATUS 1 5",
        "SAMPLE 1 ALL 05 080 081 081 BB 05 098 05 100"},
       R"j({"10.0.0.1":{"ip":"10.0.0.1","model":"AD4Q","device_id":"SL-Rack","cid":"","online":false,"channels":{"1":{"name":"Lead Vox","frequency":"578.350 MHz","battery":4,"rf_level":100,"audio_level":22,"q_level":5,"online":true,"battery_runtime":120,"interference":false,"showlink":5,"rf_dbm":-20}}}})j"},
      {"low RF with interference",
       {"10.0.0.2", "AD4Q", "SR-Rack"},
       {"REP 2 CHAN_NAME {Gtr}", "REP 2 FREQUENCY 0601125", "REP 2 BATT_BARS 255", "REP 2 BATT_RUN_TIME 65535",
        "REP 2 QUAL 001", "REP 2 INT_DET DETECTED", "REP 2 SLOT_STATUS 1 LINKED.ACTIVE",
        "REP 2 SLOT_SHOWLINK_STATUS 1 2", "SAMPLE 2 ALL 01 060 061 061 AX 01 028 01 031"},
       R"j({"10.0.0.2":{"ip":"10.0.0.2","model":"AD4Q","device_id":"SR-Rack","cid":"","online":false,"channels":{"2":{"name":"Gtr","frequency":"601.125 MHz","battery":"N/A","rf_level":24,"audio_level":0,"q_level":1,"online":true,"battery_runtime":"N/A","interference":true,"showlink":2,"rf_dbm":-89}}}})j"},
      {"dual receiver, one antenna lost",
       {"10.0.0.3", "ULXD4D", "Rack B"},
       {"REP 1 CHAN_NAME {Bass}", "REP 1 FREQUENCY 0512600", "REP 1 BATT_BARS 003", "REP 1 BATT_RUN_TIME 00095",
        "SAMPLE 1 ALL XX 030 041", "SAMPLE 2 ALL AX 102 086"},
       R"j({"10.0.0.3":{"ip":"10.0.0.3","model":"ULXD4D","device_id":"Rack B","cid":"","online":false,"channels":{"1":{"name":"Bass","frequency":"512.600 MHz","battery":3,"rf_level":0,"audio_level":82,"q_level":"N/A","online":true,"battery_runtime":95,"rf_dbm":-98,"antenna":"XX"},"2":{"name":"Ch 2","frequency":"---.--- MHz","battery":"N/A","rf_level":100,"audio_level":100,"q_level":"N/A","online":true,"rf_dbm":-26,"antenna":"AX"}}}})j"},
      {"in-ear transmitter",
       {"10.0.0.4", "P10T", "IEM"},
       {"REPORT 1 CHAN_NAME IEM-1", "REPORT 1 FREQUENCY 0556250", "REPORT 1 RF_MUTE OFF", "REPORT 1 RF_TX_LVL 50",
        "REPORT 2 CHAN_NAME IEM-2", "REPORT 2 RF_MUTE ON", "REPORT 2 RF_TX_LVL 10"},
       R"j({"10.0.0.4":{"ip":"10.0.0.4","model":"P10T","device_id":"IEM","cid":"","online":false,"channels":{"1":{"name":"IEM-1","frequency":"556.250 MHz","battery":"N/A","rf_level":100,"audio_level":0,"q_level":"N/A","online":true,"iem":true,"on_air":true,"tx_power":"50 mW"},"2":{"name":"IEM-2","frequency":"---.--- MHz","battery":"N/A","rf_level":0,"audio_level":0,"q_level":"N/A","online":true,"iem":true,"on_air":false,"tx_power":"10 mW"}}}})j"},
      {"charger",
       {"10.0.0.5", "SBC220", "Charger", "", 2},
       {"REP 1 BATT_DETECTED YES", "REP 1 BATT_CHARGE 040", "REP 1 BATT_BARS 002", "REP 1 BATT_STATE CHARGING",
        "REP 1 BATT_TIME_TO_FULL 00045", "REP 2 BATT_DETECTED NO", "REP 2 BATT_CHARGE 255", "REP 2 BATT_BARS 255",
        "REP 2 BATT_STATE EMPTY", "REP 2 BATT_TIME_TO_FULL 00000", "REP 3 BATT_DETECTED YES"},
       R"j({"10.0.0.5":{"ip":"10.0.0.5","model":"SBC220","device_id":"Charger","cid":"","online":false,"channels":{"1":{"name":"Bay 1","frequency":"---.--- MHz","battery":2,"rf_level":0,"audio_level":0,"q_level":"N/A","online":true,"detected":"YES","charge_percent":40,"charge_status":"CHARGING","time_to_full":45},"2":{"name":"Bay 2 (Empty)","frequency":"---.--- MHz","battery":"N/A","rf_level":0,"audio_level":0,"q_level":"N/A","online":false,"detected":"NO","charge_percent":null,"charge_status":"EMPTY","time_to_full":0}}}})j"},
  };
  for (const auto& c : cases) {
    ShureOptions o;
    o.discovery = false;
    o.connect = false;
    ShureClient client({}, o);
    client._publish(c.unit);
    client.handle_messages(c.unit.ip, c.msgs);
    // Comparing the dumped text and not the parsed values makes a changed key order fail too.
    EXPECT_EQ(client.get_status().dump(), c.bytes) << c.what;
  }
}

// A unit whose connection is lost keeps its records with the meters zeroed.
TEST_F(ShureConn, AnOfflineUnitKeepsItsBytes) {
  FakeUnit u(unit_of("ULXD4D"));
  start(u);
  u.push(
      "< REP 1 CHAN_NAME {Bass} >< REP 1 FREQUENCY 0512600 >< REP 1 BATT_BARS 003 >< REP 1 BATT_RUN_TIME 00095 >"
      "< SAMPLE 1 ALL AX 102 086 >");
  // The antenna comes from the last message pushed, so its presence means that the earlier ones
  // have been applied.
  ASSERT_TRUE(eventually([&] { return ch(1).is_object() && ch(1).contains("antenna"); }));
  u.drop();
  std::string offline;
  // The snapshot that shows the unit offline is the one kept for the comparison. A second read
  // could come after the 0.2 s retry and show it online again.
  ASSERT_TRUE(eventually([&] {
    const Json s = client_->get_status();
    if (s["127.0.0.1"]["online"] != false) return false;
    offline = s.dump();
    return true;
  }));
  // Levels and quality are reset, but rf_dbm, antenna, name, frequency and battery keep their last
  // values.
  EXPECT_EQ(
      offline,
      R"j({"127.0.0.1":{"ip":"127.0.0.1","model":"ULXD4D","device_id":"Rack","cid":"","online":false,"channels":{"1":{"name":"Bass","frequency":"512.600 MHz","battery":3,"rf_level":0,"audio_level":0,"q_level":"N/A","online":false,"battery_runtime":95,"rf_dbm":-26,"antenna":"AX"}}}})j");
}

TEST(ShureCheck, TheSweepTakesOnlyUnitsThatAnswer) {
  // One unit accepts and says nothing, the other answers as a two-bay charger; an open port alone
  // must not count as a find.
  FakeUnit silent, speaking(unit_of("SBC220"));
  // Builds a client for one port with discovery and connecting off, so the check under test is the
  // only thing it is asked to do.
  auto client_on = [](int port) {
    ShureOptions o;
    o.port = port;
    o.discovery = false;
    o.connect = false;
    o.cache_name = "unused_cache.json";
    return std::make_shared<ShureClient>(std::vector<std::string>{}, o);
  };
  EXPECT_EQ(client_on(silent.port())->check_ip("127.0.0.1"), std::nullopt);
  const auto u = client_on(speaking.port())->check_ip("127.0.0.1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->model, "SBC220");
  EXPECT_EQ(u->device_id, "Rack");
  // The bay count is not in any answer of the unit; it is worked out from what the unit says it
  // is.
  EXPECT_EQ(u->num_bays, 2);
  EXPECT_EQ(client_on(testing::free_port())->check_ip("127.0.0.1"), std::nullopt);  // refused
}

}  // namespace
}  // namespace tess::backends::shure
