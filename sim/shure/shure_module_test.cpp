// The simulated units over real sockets on loopback addresses (127.0.0.x, port chosen by the system).
#include "sim/shure/shure_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sim/families.h"

namespace tess::sim::shure {
namespace {

using namespace std::chrono_literals;

// Differs from the probe by GET 0 ALL and METER_RATE, either of which opens a connection on a unit
// that ignores the sweep probe. A rate of 100 ms means ten samples a second.
const char* CONNECT_BATCH =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n";
const char* PROBE_BATCH = "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n";

// A plain blocking client that owns one socket. A failed connect is only recorded, so tests ask
// connected() where it matters.
class Peer {
 public:
  Peer(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Peer() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Everything that arrives within the time; stops early once `until` has been seen.
  std::string read_for(std::chrono::milliseconds d, const std::string& until = "") {
    // Polls in 20 ms slices so that the deadline is kept when nothing arrives. Each call hands
    // over what it gathered and empties the buffer, so the next one returns newer text only. Text
    // that came along behind the awaited words is returned too.
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(got_);
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false, closed_ = false;
  std::string got_;
};

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class ShureModuleTest : public ::testing::Test {
 protected:
  // Three units: a two-channel receiver, one that ignores the sweep probe, and a charger. SLP is
  // off, so no discovery socket is opened, and port 0 avoids clashes with ports in use.
  void SetUp() override {
    Scenario s = parse_scenario(R"({"units": [
      {"id": "rx", "family": "shure", "model": "ULXD4D", "ip": "127.0.0.61", "port": 0, "slp": "off",
       "channels": [{"name": "Vox"}, {"name": "Gtr"}]},
      {"id": "shy", "family": "shure", "model": "QLXD4", "ip": "127.0.0.62", "port": 0, "slp": "off", "sweep_probe": false},
      {"id": "chg", "family": "shure", "model": "SBC220", "ip": "127.0.0.63", "port": 0, "slp": "off"}]})");
    for (const auto& u : s.units) mod_.add_unit(u);
    mod_.start();
  }
  void TearDown() override { mod_.stop(); }
  // Checks the event as well, so a mistake in a test's JSON throws here instead of being queued.
  Event event(const std::string& json) {
    Event e;
    e.args = Json::parse(json);
    e.kind = e.args.value("kind", "");
    e.unit = e.args.value("unit", "");
    mod_.check_event(e);
    return e;
  }
  ShureModule mod_{RunOptions{}};
};

TEST_F(ShureModuleTest, ConnectBatchGetsIdentityChannelsAndATenHertzStream) {
  Peer p("127.0.0.61", mod_.port_of("rx"));
  ASSERT_TRUE(p.connected());
  p.send(CONNECT_BATCH);
  const std::string got = p.read_for(1050ms);
  EXPECT_NE(got.find("< REP MODEL {ULXD4D} >"), std::string::npos);
  EXPECT_NE(got.find("< REP 2 CHAN_NAME {Gtr} >"), std::string::npos);
  // About ten ticks of two channels in a second.
  EXPECT_GE(count(got, "< SAMPLE 1 ALL "), 8u);
  EXPECT_LE(count(got, "< SAMPLE 1 ALL "), 12u);
  // Both channels' lines are queued together on each tick, so the counts can differ by one at
  // most, when the read ends between them.
  EXPECT_NEAR(double(count(got, "< SAMPLE 2 ALL ")), double(count(got, "< SAMPLE 1 ALL ")), 1.0);
  p.send("< SET 0 METER_RATE 0 >\r\n");
  // Drains samples sent before the unit took the new rate; the next 400 ms, four ticks at the old
  // rate, must then hold none.
  p.read_for(150ms);
  EXPECT_EQ(count(p.read_for(400ms), "SAMPLE"), 0u);
}

TEST_F(ShureModuleTest, AUnitThatIgnoresTheSweepProbeAnswersTheClientsConnection) {
  Peer probe("127.0.0.62", mod_.port_of("shy"));
  probe.send(PROBE_BATCH);
  // No awaited text, so this listens for the full 700 ms. Empty text on an open connection shows
  // the probe was ignored, not refused.
  EXPECT_EQ(probe.read_for(700ms), "");
  EXPECT_FALSE(probe.closed());
  Peer client("127.0.0.62", mod_.port_of("shy"));
  client.send(CONNECT_BATCH);
  EXPECT_NE(client.read_for(1000ms, "SAMPLE").find("< REP MODEL {QLXD4} >"), std::string::npos);

  // The same probe gets an answer from an ordinary unit, so the silence above comes from the
  // sweep_probe setting.
  Peer normal("127.0.0.61", mod_.port_of("rx"));
  normal.send(PROBE_BATCH);
  EXPECT_NE(normal.read_for(700ms, "MODEL {").find("< REP MODEL {ULXD4D} >"), std::string::npos);
}

TEST_F(ShureModuleTest, ChannelNameIsEchoedToEveryConnection) {
  Peer a("127.0.0.61", mod_.port_of("rx"));
  Peer b("127.0.0.61", mod_.port_of("rx"));
  // connect() returns once the kernel has finished the handshake, perhaps before the module
  // accepts. Waiting for a reply proves that b is among the unit's connections when the name
  // changes.
  b.send(PROBE_BATCH);
  b.read_for(300ms, "MODEL");
  a.send("< SET 2 CHAN_NAME {Bass Gtr} >\r\n");
  EXPECT_NE(a.read_for(600ms, "{Bass Gtr}").find("< REP 2 CHAN_NAME {Bass Gtr} >"), std::string::npos);
  EXPECT_NE(b.read_for(600ms, "{Bass Gtr}").find("< REP 2 CHAN_NAME {Bass Gtr} >"), std::string::npos);
}

TEST_F(ShureModuleTest, ChargerAnswersBayPolls) {
  Peer p("127.0.0.63", mod_.port_of("chg"));
  p.send("< GET 1 BATT_DETECTED >\r\n< GET 1 BATT_CHARGE >\r\n< GET 3 BATT_CHARGE >\r\n");
  // Requests are answered in order, so the ERR for bay 3 comes last and ends the read.
  const std::string got = p.read_for(600ms, "ERR");
  EXPECT_NE(got.find("< REP 1 BATT_DETECTED YES >"), std::string::npos);
  EXPECT_NE(got.find("< REP 1 BATT_CHARGE 020 >"), std::string::npos);
  EXPECT_NE(got.find("< ERR >"), std::string::npos);  // a plain SBC220 has two bays
}

TEST_F(ShureModuleTest, SilentUnitKeepsTheConnectionButSendsNothing) {
  Peer p("127.0.0.61", mod_.port_of("rx"));
  p.send(CONNECT_BATCH);
  EXPECT_NE(p.read_for(500ms, "SAMPLE").find("SAMPLE"), std::string::npos);
  mod_.apply(event(R"({"unit": "rx", "kind": "silent", "duration": 1})"));
  // Lets the worker take the event and drains samples already under way. The 600 ms that follow
  // end about 700 ms into the one-second silence, and the last read is long enough to reach past
  // it.
  p.read_for(100ms);
  EXPECT_EQ(p.read_for(600ms), "");
  EXPECT_FALSE(p.closed());
  // Back after the silence: streaming again on the same connection.
  EXPECT_NE(p.read_for(1200ms, "SAMPLE").find("SAMPLE"), std::string::npos);
}

TEST_F(ShureModuleTest, ChangeOfAddressAndRebootCloseConnections) {
  const int port = mod_.port_of("rx");
  Peer p("127.0.0.61", port);
  p.send(PROBE_BATCH);
  p.read_for(300ms, "MODEL");
  mod_.apply(event(R"({"unit": "rx", "kind": "change_address", "ip": "127.0.0.64"})"));
  p.read_for(500ms);
  EXPECT_TRUE(p.closed());
  // The port reads 0 from the closing of the old sockets until the unit listens again, so this
  // waits for the new address, up to half a second.
  for (int i = 0; i < 50 && mod_.port_of("rx") == 0; ++i) std::this_thread::sleep_for(10ms);
  // The system may have picked another port, so the old address is tried with the new one: nothing
  // listens there.
  Peer old_addr("127.0.0.61", mod_.port_of("rx"));
  EXPECT_FALSE(old_addr.connected());
  Peer moved("127.0.0.64", mod_.port_of("rx"));
  ASSERT_TRUE(moved.connected());
  moved.send(PROBE_BATCH);
  EXPECT_NE(moved.read_for(500ms, "MODEL {").find("MODEL {ULXD4D}"), std::string::npos);

  mod_.apply(event(R"({"unit": "rx", "kind": "reboot", "duration": 1.5})"));
  moved.read_for(300ms);
  EXPECT_TRUE(moved.closed());
  // Still within the 1.5 s of the reboot, as the read above takes 300 ms at most. The loop below
  // waits up to 3 s for the unit to listen again.
  EXPECT_EQ(mod_.port_of("rx"), 0);
  for (int i = 0; i < 300 && mod_.port_of("rx") == 0; ++i) std::this_thread::sleep_for(10ms);
  Peer back("127.0.0.64", mod_.port_of("rx"));
  EXPECT_TRUE(back.connected());
}

}  // namespace
}  // namespace tess::sim::shure

namespace tess::sim::shure {
namespace {

// The scenarios shipped for users load, and every unit and event in them is accepted.
TEST(ShippedScenarios, AllLoadAndCheck) {
  Registry reg;
  add_families(reg);
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TESS_SOURCE_DIR) / "sim" / "scenarios")) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    try {
      Scenario s = load_scenario(entry.path());
      EXPECT_FALSE(s.units.empty());
      build_modules(s, reg, {});
    } catch (const ScenarioError& e) {
      // Records the failure and goes on, so one run names every broken scenario.
      ADD_FAILURE() << e.what();
    }
  }
  // Without this the test would pass on a directory holding no scenarios at all.
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace tess::sim::shure
