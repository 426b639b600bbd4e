// The real client against simulated receivers on 127.0.0.1 (the gear simulator's SSC family
// in this process): SSC v1 over UDP and TCP, SSC v2 over HTTPS with a certificate made here.
#include "backends/sennheiser_ssc/sennheiser_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "backends/multi_client.h"
#include "backends/sennheiser_ssc/senn_settings.h"
#include "backends/sennheiser_ssc/sscv2_session.h"
#include "sim/sennheiser_ssc/ssc_module.h"
#include "tests/support/run_program.h"

namespace tess::backends::sennheiser_ssc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sim::sennheiser_ssc::SscModule;

// Threads of this process whose name starts with prefix.
int threads_named(const std::string& prefix) {
  // Linux lists each thread as a directory under /proc/self/task, with its name in the file comm.
  // A thread that ends between the listing and the open leaves the name empty, which matches no
  // non-empty prefix. The kernel keeps 15 characters of a name, so a longer prefix would match
  // nothing.
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Calls pred about every 50 ms until it holds or the time is up, then once more, so a condition
// met during the last sleep still counts. The predicate runs many times and must stand repetition.
// A slow predicate can stretch the wait beyond the given seconds.
bool eventually(double seconds, const std::function<bool()>& pred) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Fixture that owns the simulator and the clients made through client(). Tests also add clients
// they build themselves to clients_, so that TearDown still stops them when a failed ASSERT leaves
// the test body early.
class SscClient : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making two keys and certificates for each test would be
  // slow. The results live in static members.
  static void SetUpTestSuite() {
    // As the simulator's own main does: a client that ends a handshake early is no crash.
    std::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tess-ssc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The outcome is kept instead of failing here: tests that speak just SSC v1 need no
    // certificate and can run without a working openssl. start_unit() checks the flag when a unit
    // needs HTTPS.
    cert_ok_ =
        testing::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=ssc-receiver", "-keyout", (dir_ / "k.pem").string(),
                              "-out", (dir_ / "c.pem").string()}) == 0;
    // A second key: a host that took over the receiver's address.
    cert_ok_ = cert_ok_ && testing::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                                 "/CN=ssc-receiver", "-keyout", (dir_ / "k2.pem").string(), "-out",
                                                 (dir_ / "c2.pem").string()}) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up of the directory cannot fail the
    // suite.
    fs::remove_all(dir_, ec);
  }
  // Also called by hand in the middle of tests that start a second receiver, so it must stand
  // being run twice. The second run finds either an empty clients_ and a null sim_, or whatever
  // was started since.
  void TearDown() override {
    // First every client is told to stop, then each is waited for. The threads wind down side by
    // side, and one client's wait also serves the others.
    for (auto& c : clients_) c->stop_polling();
    for (auto& c : clients_) eventually(8, [&] { return c->threads_running() == 0; });
    // The simulator goes last, so the clients still have their peer while their threads finish.
    if (sim_) sim_->stop();
  }

  // One simulated receiver "u" on 127.0.0.1 with free ports.
  void start_unit(sim::Json def, const std::string& cert = "c") {
    // These fields overwrite whatever the caller put in def, so a test can choose the protocol,
    // password, behaviour and channels but not the id, address or ports.
    def["id"] = "u";
    def["family"] = "sennheiser_ssc";
    def["ip"] = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test runs side by side do not collide.
    // client() reads the real numbers back from the simulator after the start.
    def["v1_port"] = 0;
    def["v2_port"] = 0;
    // A definition without a protocol counts as v1. The other values, "v2" and "both", open HTTPS
    // and need a certificate and its key.
    if (def.value("protocol", "v1") != "v1") {
      ASSERT_TRUE(cert_ok_) << "openssl could not make the test certificate";
      def["cert"] = (dir_ / (cert + ".pem")).string();
      // The key name comes from the certificate name with its first letter replaced: "c" gives
      // k.pem and "c2" gives k2.pem. A mismatched pair could not serve TLS.
      def["key"] = (dir_ / ("k" + cert.substr(1) + ".pem")).string();
    }
    sim_ = std::make_unique<SscModule>(sim::RunOptions{});
    sim_->add_unit(sim::UnitDef{"u", "sennheiser_ssc", def, "units[0]"});
    sim_->start();
  }

  // Needs start_unit() first, because the ports are read from the running simulator. The client is
  // returned without being started, so a test can set pins before it calls start_polling().
  std::shared_ptr<SennheiserClient> client(const std::string& user, const std::string& pass, bool tcp = false,
                                           SscTimings t = fast(), std::vector<std::string> ips = {"127.0.0.1"}) {
    SscOptions o;
    // A port of 0 means the unit does not speak that protocol. The client is then pointed at a
    // port where it gets no answer, so it has to cope with the missing protocol as well.
    o.v1_port = sim_->v1_port_of("u") ? sim_->v1_port_of("u") : 9;  // 9: nothing listens
    o.v1_tcp = tcp;
    o.v2_port = sim_->v2_port_of("u") ? sim_->v2_port_of("u") : 9;
    o.timings = t;
    o.mdns = false;
    auto c = std::make_shared<SennheiserClient>(ips, user, pass, o);
    // Keeps a second reference, so the client outlives the test body and TearDown can wait for its
    // threads.
    clients_.push_back(c);
    return c;
  }

  // Short periods, in seconds, so that going offline, retrying and coming back fit into the waits
  // of the tests. Fields not set here, such as v2_timeout and v2_refused, keep their defaults
  // unless a test changes them.
  static SscTimings fast() {
    SscTimings t;
    t.discovery_period = 0.5;
    t.v2_fast = 0.1;
    t.v1_poll = 0.1;
    t.v1_retry = 0.3;
    t.v2_retry = 0.3;
    return t;
  }

  // Gives a null Json when the address or the channel is not in the status, so callers can ask
  // before the first answer has come in.
  static Json channel(const StatusMap& st, const std::string& ch) {
    if (!st.contains("127.0.0.1") || !st["127.0.0.1"]["channels"].contains(ch)) return Json();
    return st["127.0.0.1"]["channels"][ch];
  }
  static bool online(const StatusMap& st, const std::string& ch) {
    // value() needs an object, so the null that channel() gives for a missing card has to be ruled
    // out first. No card counts as offline.
    const Json c = channel(st, ch);
    return c.is_object() && c.value("online", false);
  }

  // Static because SetUpTestSuite runs before any fixture object exists. Each test gets a new
  // fixture object but shares this directory.
  static inline fs::path dir_;
  static inline bool cert_ok_ = false;
  std::unique_ptr<SscModule> sim_;
  // Declared after sim_, so it is destroyed before it: the clients go while the simulator object
  // still exists.
  std::vector<std::shared_ptr<SennheiserClient>> clients_;
};

int got_status(V2Pipe& p, const std::string& path) {
  return static_cast<int>(p.get(path).status);
}

// Several tests depend on these exact values: battery 80 has to show as 4 and battery 30 as 2, and
// the muted second channel has to show as off air. The second channel leaves out the level and the
// minutes, so it also covers a sparse definition.
const sim::Json TWO_CHANNELS = {{{"name", "Lead Vox"},
                                 {"frequency", 512.345},
                                 {"rf_dbm", -60},
                                 {"battery", 80},
                                 {"minutes", 240},
                                 {"bat_type", "BA 61"}},
                                {{"name", "Guitar"}, {"frequency", 514.0}, {"muted", true}, {"battery", 30}}};

// The same receiver and the same expectations run over both transports. Each pass builds its own
// simulator and client.
TEST_F(SscClient, V1OverUdpAndTcpShowsTheChannelsAndIdentifies) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    start_unit({{"protocol", "v1"}, {"v1_tcp", tcp}, {"channels", TWO_CHANNELS}});
    auto c = client("", "", tcp);
    c->start_polling();
    ASSERT_TRUE(eventually(10, [&] { return online(c->get_status(), "1") && online(c->get_status(), "2"); }));
    const StatusMap st = c->get_status();
    const Json& dev = st["127.0.0.1"];
    EXPECT_EQ(dev["model"], "Sennheiser (SSC)");
    EXPECT_EQ(dev["vendor"], "Sennheiser");
    EXPECT_EQ(dev["online"], true);
    const Json one = channel(st, "1"), two = channel(st, "2");
    EXPECT_EQ(one["name"], "Lead Vox");
    // The frequency reaches the status as text with three decimals and a unit, not as the number
    // 512.345 that the simulator was given.
    EXPECT_EQ(one["frequency"], "512.345 MHz");
    // The simulated level moves around its set value, so the test allows 3 to either side instead
    // of asking for equality.
    EXPECT_NEAR(one["rf_dbm"].get<double>(), -60, 3);
    EXPECT_EQ(one["battery"], 4);
    EXPECT_EQ(one["battery_runtime"], 240);
    EXPECT_EQ(one["battery_type"], "BA 61");
    EXPECT_EQ(one["on_air"], true);
    EXPECT_EQ(two["name"], "Guitar");
    EXPECT_EQ(two["on_air"], false);
    EXPECT_EQ(two["battery"], 2);

    // A copy, because status() returns a pointer to a snapshot that may be gone once the statement
    // ends.
    const Json health = *c->status();
    EXPECT_EQ(health["name"], "Sennheiser");
    EXPECT_EQ(health["connected"], 1);
    EXPECT_EQ(health["found"], Json::array({"127.0.0.1"}));
    EXPECT_EQ(health["needs_pass"], Json::array());

    EXPECT_TRUE(c->identify("127.0.0.1", std::nullopt));
    // The identify commands reach the simulator some time after identify() has returned, hence the
    // wait. Without a channel number both channels are addressed, which makes two.
    EXPECT_TRUE(eventually(3, [&] { return sim_->identifies("u") == 2; })) << "one identify per channel";
    EXPECT_FALSE(c->identify("10.9.9.9", std::nullopt));
    // Done by hand because the loop goes round again: threads first, then the clients, then the
    // simulator. The fixture's own TearDown later finds nothing left to stop.
    TearDown();
    clients_.clear();
    sim_.reset();
  }
}

TEST_F(SscClient, V1ReceiverThatFallsSilentGoesOfflineAndComesBack) {
  start_unit({{"protocol", "v1"}, {"channels", TWO_CHANNELS}});
  auto c = client("", "");
  c->start_polling();
  ASSERT_TRUE(eventually(10, [&] { return online(c->get_status(), "1"); }));
  // The silence has to outlast the time the client takes to call a receiver offline. If it were
  // much shorter, the wait below could miss the offline state altogether.
  sim_->apply(sim::Event{0, "u", "silent", sim::Json{{"duration", 2.5}}, "events[0]"});
  ASSERT_TRUE(eventually(6, [&] { return !online(c->get_status(), "1"); }));
  const StatusMap st = c->get_status();
  EXPECT_EQ(st["127.0.0.1"]["online"], false);
  EXPECT_EQ(channel(st, "1")["name"], "Lead Vox") << "values stay while offline";
  EXPECT_TRUE(eventually(10, [&] { return online(c->get_status(), "1"); }));
}

// Every SSC v1 receiver is read by one thread: one that falls silent goes offline alone and
// comes back, the others' values keep coming.
TEST_F(SscClient, OneReaderServesEveryV1ReceiverAndASilentOneAlone) {
  // One port for all (the client has one SSC v1 port), on addresses of their own.
  int port = 0;
  {
    // Binds a socket to port 0 to learn a free port and closes it again, so that four units can
    // then use that same number on four addresses.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::close(fd);
  }
  const std::vector<std::string> ips{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  sim_ = std::make_unique<SscModule>(sim::RunOptions{});
  // Each unit gets a first channel named after its index and a second one with no settings, so the
  // names show whether answers were credited to the right address.
  for (size_t i = 0; i < ips.size(); ++i) {
    const std::string id = "u" + std::to_string(i);
    sim_->add_unit(sim::UnitDef{id,
                                "sennheiser_ssc",
                                {{"id", id},
                                 {"family", "sennheiser_ssc"},
                                 {"ip", ips[i]},
                                 {"v1_port", port},
                                 {"channels", Json::array({{{"name", "R" + std::to_string(i)}}, Json::object()})}},
                                "units[" + std::to_string(i) + "]"});
  }
  sim_->start();
  // Built by hand, since client() asks the simulator for the ports of unit "u" and there is no
  // such unit here.
  SscOptions o;
  o.v1_port = port;
  o.v2_port = 9;
  o.timings = fast();
  o.mdns = false;
  auto c = std::make_shared<SennheiserClient>(ips, "", "", o);
  clients_.push_back(c);
  c->start_polling();
  // Strict on purpose: the address must be present with exactly two channels, and the device and
  // both channels must be online. A half-filled card does not pass.
  auto on = [&](const std::string& ip) {
    const StatusMap st = c->get_status();
    return st.contains(ip) && st[ip]["channels"].size() == 2 && st[ip]["online"] == true &&
           st[ip]["channels"]["1"].value("online", false) && st[ip]["channels"]["2"].value("online", false);
  };
  ASSERT_TRUE(eventually(10, [&] { return std::all_of(ips.begin(), ips.end(), on); })) << c->get_status().dump();
  EXPECT_EQ(c->get_status()["127.0.0.4"]["channels"]["1"]["name"], "R2");
  EXPECT_EQ(threads_named("senn-v1"), 1) << "one reader for every receiver";
  EXPECT_EQ(c->threads_running(), 2) << "the reader and discovery";

  // "u1" is the unit at ips[1], which is 127.0.0.3. The other three are left alone.
  sim_->apply(sim::Event{0, "u1", "silent", sim::Json{{"duration", 2.5}}, "events[0]"});
  ASSERT_TRUE(eventually(6, [&] { return !on("127.0.0.3"); }));
  // While it is away the others keep answering: their meters move on.
  const Json before = c->get_status()["127.0.0.2"]["channels"]["1"];
  // Compares the whole channel object with the earlier one, so a change in any field shows that
  // fresh answers are still being read.
  EXPECT_TRUE(eventually(3, [&] { return c->get_status()["127.0.0.2"]["channels"]["1"] != before; }));
  for (const char* ip : {"127.0.0.2", "127.0.0.4", "127.0.0.5"}) EXPECT_TRUE(on(ip)) << ip;
  EXPECT_TRUE(eventually(10, [&] { return on("127.0.0.3"); })) << "the silent one comes back";
  // stop_polling() does not promise that the threads have ended when it returns, so the count is
  // waited for.
  c->stop_polling();
  EXPECT_TRUE(eventually(3, [&] { return c->threads_running() == 0; }));
}

// The second channel is muted and has no frequency, level or battery of its own, so just its
// on_air value is checked.
TEST_F(SscClient, V2OverHttpsWithThePassword) {
  start_unit({{"protocol", "v2"},
              {"password", "s3cret"},
              {"serial", "4711"},
              {"model", "EW-DX EM 2"},
              {"channels",
               {{{"name", "Vox 1"}, {"frequency", 542.9}, {"rf_dbm", -62}, {"battery", 80}, {"minutes", 240}},
                {{"name", "Vox 2"}, {"muted", true}}}}});
  auto c = client("api", "s3cret");
  c->start_polling();
  ASSERT_TRUE(eventually(10, [&] { return online(c->get_status(), "1") && online(c->get_status(), "2"); }));
  const StatusMap st = c->get_status();
  const Json& dev = st["127.0.0.1"];
  EXPECT_EQ(dev["model"], "EW-DX EM 2");
  EXPECT_EQ(dev["serial"], "4711");
  EXPECT_EQ(dev["device_id"], "EW-DX");
  // Compared with 2u because size() is unsigned.
  EXPECT_EQ(dev["channels"].size(), 2u) << "channels the receiver does not have get no card";
  const Json one = channel(st, "1");
  EXPECT_EQ(one["name"], "Vox 1");
  EXPECT_EQ(one["frequency"], "542.900 MHz");
  EXPECT_NEAR(one["rf_dbm"].get<double>(), -62, 3);
  EXPECT_EQ(one["battery"], 4);
  EXPECT_EQ(one["battery_runtime"], 240);
  EXPECT_EQ(channel(st, "2")["on_air"], false);
  EXPECT_EQ((*c->status())["bad_pass"], Json::array());
  EXPECT_EQ(sim_->refusals("u"), 0);
  EXPECT_TRUE(c->identify("127.0.0.1", std::nullopt));
  // One identify for the whole device, although it has two channels; over SSC v1 the same call
  // made one per channel. The count is read without a wait, so the request must have been served
  // by the time identify() returns.
  EXPECT_EQ(sim_->identifies("u"), 1);
}

// The poll's batches: the same answers, in order, as one request at a time; the key learned
// is the pin the settings keep; a wrong key gets nothing sent.
TEST_F(SscClient, V2BatchAnswersInOrderAsOneByOneAndKeepsThePin) {
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"serial", "4711"}, {"channels", TWO_CHANNELS}});
  const int port = sim_->v2_port_of("u");
  // Paths that exist are mixed with one that does not, placed in the middle: a 404 there must not
  // shift the answers that follow it.
  struct Path {
    const char* path;
    bool drifts;  // a meter: its value moves between two reads
  } paths[] = {{"/api/device/identity", false},
               {"/api/channel/0", false},
               {"/api/channel/0/level", true},
               {"/api/no/such/resource", false},
               {"/api/transmitters/1/battery", false},
               {"/api/rf/channels/0", false},
               {"/api/channel/1/signalQualityIndicator", true}};
  // The yardstick: this session asks for one path at a time, and the batch of the pipe is compared
  // with its answers.
  SscV2Session one("127.0.0.1", port, "api", "s3cret", 5);
  const std::string pin = one.learn_key();
  V2Pipe pipe("127.0.0.1", port, "api", "s3cret", 5);
  ASSERT_EQ(pipe.learn_key(), pin) << "both clients pin the same form";
  pipe.set_pin(pin);
  std::vector<std::string> list;
  for (const auto& p : paths) list.push_back(p.path);
  // Running the batch twice shows that the first one left no unread bytes behind that would be
  // taken for answers of the second.
  for (int round = 0; round < 2; ++round) {  // the second on the kept connection
    const std::vector<HttpsReply> got = pipe.get_all(list);
    ASSERT_EQ(got.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(list[i]);
      const HttpsReply want = one.get(list[i]);
      // Index i of the batch must belong to path i. The comparison by position is what proves the
      // order.
      EXPECT_EQ(got[i].status, want.status);
      // The two clients read a meter at different moments, so the bodies may differ. For these it
      // is enough that the body parses as JSON.
      if (paths[i].drifts)
        EXPECT_TRUE(json_of(got[i]).has_value()) << got[i].body;
      else
        EXPECT_EQ(got[i].body, want.body);
    }
  }
  // A single request on the same pipe still works after two batches.
  EXPECT_EQ(got_status(pipe, "/api/no/such/resource"), 404);
  V2Pipe wrong_pass("127.0.0.1", port, "api", "guess", 5);
  wrong_pass.set_pin(pin);
  // A refused password is an ordinary answer: the batch returns one reply of status 401 per path
  // and does not throw.
  for (const auto& r : wrong_pass.get_all(list)) EXPECT_EQ(r.status, 401);

  // Taken after the pipes above have sent their credentials, so the check below compares with this
  // count and not with zero.
  const int seen = sim_->credentials_seen("u");
  V2Pipe other_key("127.0.0.1", port, "api", "s3cret", 5);
  other_key.set_pin("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // A wrong key fails the batch as a whole with an exception, unlike a 401 or 404, which comes
  // back as the status of one reply.
  EXPECT_THROW(other_key.get_all(list), PinMismatch);
  EXPECT_EQ(sim_->credentials_seen("u"), seen) << "nothing goes to a key that is not the pinned one";
  V2Pipe dead("127.0.0.1", 9, "api", "s3cret", 1);
  // A host that cannot be reached has an exception type of its own, so a caller can tell it from a
  // changed key.
  EXPECT_THROW(dead.get_all(list), TransportError);
}

// A receiver without keep-alive that closes after each answer: a batch still gets every
// answer, one connection each, and its cards show.
TEST_F(SscClient, V2BatchToAReceiverWithoutKeepAliveGetsEveryAnswer) {
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"behaviour", "one_request"}, {"channels", TWO_CHANNELS}});
  // No pin is learned or set here, so this also covers a pipe that is used without one.
  V2Pipe pipe("127.0.0.1", sim_->v2_port_of("u"), "api", "s3cret", 5);
  const std::vector<std::string> paths{"/api/channel/0", "/api/channel/1", "/api/rf/channels/0",
                                       "/api/no/such/resource"};
  // The second round starts after the receiver has closed its connection, so the pipe must open
  // new ones without reporting an error.
  for (int round = 0; round < 2; ++round) {
    const std::vector<HttpsReply> got = pipe.get_all(paths);
    ASSERT_EQ(got.size(), paths.size());
    // If the body is not JSON, value_or gives a null Json and the name comes out null. The check
    // then fails with a message instead of reading an empty optional.
    EXPECT_EQ(json_of(got[0]).value_or(Json())["name"], "Lead Vox");
    EXPECT_EQ(json_of(got[1]).value_or(Json())["name"], "Guitar");
    EXPECT_TRUE(json_of(got[2]).has_value());
    EXPECT_EQ(got[3].status, 404);
  }
  auto c = client("api", "s3cret");
  c->start_polling();
  EXPECT_TRUE(eventually(10, [&] { return online(c->get_status(), "1") && online(c->get_status(), "2"); }))
      << c->get_status().dump();
}

// A device that answers the browse is listed for the operator, never sent the password.
TEST_F(SscClient, FoundV2ReceiverIsListedAndNeverSentThePassword) {
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"channels", TWO_CHANNELS}});
  // The empty address list matters: no address is confirmed by the operator, so whatever turns up
  // counts as found.
  auto c = client("api", "s3cret", false, fast(), {});
  c->start_polling();
  // Stands in for an answer to the browse, which is switched off in these tests. The false marks
  // the address as not confirmed.
  c->_attach("127.0.0.1", false);
  EXPECT_EQ((*c->status())["unconfirmed"], Json::array({"127.0.0.1"}));
  // 1.5 s is three discovery periods of 0.5 s and many polls of 0.1 s, enough for a password sent
  // by mistake to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sim_->credentials_seen("u"), 0);
  EXPECT_EQ((*c->status())["connected"], 0);
  EXPECT_TRUE(c->get_status().empty());
}

// The key met on the first confirmed use is pinned; another key at that address is refused
// before the password goes out, and said so.
TEST_F(SscClient, V2KeyIsPinnedOnFirstUseAndAChangedKeyIsRefused) {
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"channels", TWO_CHANNELS}});
  auto first = client("api", "s3cret");
  std::map<std::string, std::string> saved;
  // The callback may run on a thread of the client while the test reads the map, so both sides
  // take this lock.
  std::mutex saved_mutex;
  // Starts with no known pins, so the key met first is learned and handed to the callback. It is
  // set before start_polling() so that the first contact is not missed.
  first->set_pins({}, [&](const std::string& ip, const std::string& pin) {
    std::lock_guard hold(saved_mutex);
    saved[ip] = pin;
  });
  first->start_polling();
  ASSERT_TRUE(eventually(10, [&] { return online(first->get_status(), "1"); }));
  const std::string pin = first->pin_of("127.0.0.1");
  EXPECT_EQ(pin.rfind("sha256//", 0), 0u) << pin;
  {
    std::lock_guard hold(saved_mutex);
    EXPECT_EQ(saved["127.0.0.1"], pin);
  }
  EXPECT_TRUE(first->identify("127.0.0.1", std::nullopt));
  // The first client has to be gone before the receiver changes its key, or it would go on talking
  // to the new one. The string pin is a copy and survives.
  TearDown();
  clients_.clear();

  // Same address and password but the second key pair, as if another host had taken over. The new
  // simulator object starts its counters at zero, which the check for 0 credentials below depends
  // on.
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"channels", TWO_CHANNELS}}, "c2");
  auto second = client("api", "s3cret");
  // Hands over the pin as saved settings would after a restart, this time without a callback.
  second->set_pins({{"127.0.0.1", pin}});
  second->start_polling();
  ASSERT_TRUE(eventually(5, [&] { return (*second->status())["cert_changed"] == Json::array({"127.0.0.1"}); }));
  // A command is refused just like the poll: identify() has to carry the password too, so it must
  // not go to the changed key.
  EXPECT_FALSE(second->identify("127.0.0.1", std::nullopt));
  // The probe keeps the pin too, and without a user name sends nothing at all.
  const Json pinned = sscv2_diag("127.0.0.1", "api", "s3cret", sim_->v2_port_of("u"), pin);
  EXPECT_TRUE(pinned["results"][0].contains("error")) << pinned["results"][0];
  // Without a user name and a pin the probe still connects and gets the receiver's plain 401,
  // which shows that the host is there and asks for a login.
  EXPECT_EQ(sscv2_diag("127.0.0.1", "", "", sim_->v2_port_of("u"))["results"][0]["status"], 401);
  // Longer than the v2_retry of 0.3 s, so at least one more attempt can fall into the wait before
  // the credentials are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim_->credentials_seen("u"), 0);
  EXPECT_FALSE(online(second->get_status(), "1"));
}

TEST_F(SscClient, V2PasswordMissingOrRefused) {
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"channels", TWO_CHANNELS}});
  // A user name with an empty password: the client reports the address under needs_pass and does
  // not count it as connected.
  auto none = client("api", "");
  none->start_polling();
  ASSERT_TRUE(eventually(5, [&] { return (*none->status())["needs_pass"] == Json::array({"127.0.0.1"}); }));
  EXPECT_EQ((*none->status())["connected"], 0);
  EXPECT_TRUE(none->get_status().empty());
  // Stopped here so that this client plays no part while the second one's refusals are counted.
  none->stop_polling();

  SscTimings real = fast();
  // The pause after a refusal is set longer than the 2 s of waiting below. At the normal pace of
  // one poll every 0.1 s those 2 s would bring about 20 refusals; with the pause at most 2 are
  // allowed.
  real.v2_refused = 7.0;
  auto wrong = client("api", "guess", false, real);
  wrong->start_polling();
  ASSERT_TRUE(eventually(5, [&] { return (*wrong->status())["bad_pass"] == Json::array({"127.0.0.1"}); }));
  // A refused password waits before it asks again: no storm of requests.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(sim_->refusals("u"), 2);
  EXPECT_FALSE(online(wrong->get_status(), "1"));
}

TEST_F(SscClient, V1AnswerWinsOverAnOpenHttpsPort) {
  // The unit speaks both protocols and the client has no password. If HTTPS were preferred, the
  // address would end up under needs_pass instead of showing its channels.
  start_unit({{"protocol", "both"}, {"password", "s3cret"}, {"channels", TWO_CHANNELS}});
  auto c = client("", "");
  c->start_polling();
  ASSERT_TRUE(eventually(10, [&] { return online(c->get_status(), "1"); }));
  EXPECT_EQ(c->get_status()["127.0.0.1"]["model"], "Sennheiser (SSC)");
  EXPECT_EQ((*c->status())["needs_pass"], Json::array());
  EXPECT_EQ(sim_->refusals("u"), 0);
}

TEST_F(SscClient, BadHttpsHostsNeverStallTheClient) {
  for (const char* b : {"stall_tls", "flood", "deny"}) {
    SCOPED_TRACE(b);
    start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"behaviour", b}});
    SscTimings t = fast();
    // Cut to 1.5 s so that the 3 s of waiting below span two timeouts, and the client has to get
    // through a failed request more than once.
    t.v2_timeout = 1.5;
    auto c = client("api", "s3cret", false, t);
    c->start_polling();
    // "connected" counts the addresses the client is working on, not the ones that answer
    // properly, so it reaches 1 even for these hosts.
    ASSERT_TRUE(eventually(5, [&] { return (*c->status())["connected"] == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const StatusMap st = c->get_status();
    EXPECT_FALSE(online(st, "1"));
    // Stopping ends the connection even in the middle of a request.
    c->stop_polling();
    EXPECT_TRUE(eventually(3, [&] { return c->threads_running() == 0; }));
    TearDown();
    clients_.clear();
    sim_.reset();
  }
}

TEST_F(SscClient, ConfiguredAddressThatNeverAnswersHasNoCard) {
  // A receiver does run, but the options below point both protocols at port 9, so the client
  // cannot reach it.
  start_unit({{"protocol", "v1"}});
  SscOptions o;
  o.v1_port = 9;
  o.v2_port = 9;
  o.timings = fast();
  o.mdns = false;
  auto c = std::make_shared<SennheiserClient>(std::vector<std::string>{"127.0.0.1"}, "", "", o);
  clients_.push_back(c);
  c->start_polling();
  // Waiting for the connection first makes the empty status below meaningful: the client is trying
  // the address and still shows no card for it.
  ASSERT_TRUE(eventually(5, [&] { return (*c->status())["connected"] == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(c->get_status().empty());
  EXPECT_EQ((*c->status())["configured"], true);
}

TEST_F(SscClient, HotSwapEndsTheOldThreads) {
  start_unit({{"protocol", "v1"}, {"channels", TWO_CHANNELS}});
  auto old = client("", "");
  // old is not started by itself; live.start_polling() starts it through the wrapper.
  MultiClient live({old});
  live.start_polling();
  ASSERT_TRUE(eventually(10, [&] { return online(live.get_status(), "1"); }));
  ASSERT_GE(threads_named("senn-"), 2) << "discovery and one connection";
  auto fresh = client("", "");
  // The name has to equal the one the client reports in its status, "Sennheiser". The test does
  // not stop old itself, so the swap must do it for the wait below to succeed.
  live.replace_backend("Sennheiser", fresh);
  fresh->start_polling();
  ASSERT_TRUE(eventually(5, [&] { return old->threads_running() == 0; }));
  ASSERT_TRUE(eventually(10, [&] { return online(live.get_status(), "1"); }));
  // Counts threads in the whole process, so it also relies on earlier tests having ended their own
  // threads in TearDown.
  EXPECT_EQ(threads_named("senn-"), fresh->threads_running()) << "only the new backend's threads are left";
  EXPECT_EQ(live.backends()->size(), 1u);
  EXPECT_EQ(live.backends()->front(), fresh);
}

// A stand-in "receiver" on 127.0.0.1 that answers the ping properly and every poll with
// the given bytes; after each answer it sends `spray` more datagrams of `junk` from the same
// address and port, and with `flood` it sends junk without pause once polled.
class BadReceiver {
 public:
  // Binds and reads back the port before the thread starts, so port() is valid as soon as the
  // object exists and needs no lock.
  explicit BadReceiver(std::string reply, int spray = 0, std::string junk = "", bool flood = false)
      : reply_(std::move(reply)), junk_(std::move(junk)), spray_(spray), flood_(flood) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      char buf[9000];
      sockaddr_in peer{};
      bool polled = false;
      while (!stop_) {
        // Flooding waits for the first poll, because the client's address is not known before. It
        // sends bursts of 256 and looks for input between them, so pings and polls still get their
        // answers.
        if (flood_ && polled) {
          for (int i = 0; i < 256; ++i)
            if (::sendto(fd_, junk_.data(), junk_.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) >= 0)
              ++sent_;
        }
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see stop_ soon when nothing arrives. While flooding the
        // limit is 0, so the bursts are not held up.
        if (::poll(&p, 1, flood_ && polled ? 0 : 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        const std::string in(buf, static_cast<size_t>(n));
        // A ping is answered by echoing it unchanged. That makes the client accept the address as
        // a receiver, so the bad bytes arrive as answers to its polls.
        const std::string out = in.find("ping") != std::string::npos ? in : reply_;
        // A request that contains the quoted key "m" counts as a poll. Its sender becomes the
        // target of the flood.
        if (in.find("\"m\"") != std::string::npos) {
          ++polls_;
          peer = from;
          polled = true;
        }
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        // The comparison keeps junk away from ping answers; it follows just the datagrams that
        // carry reply_.
        for (int i = 0; i < spray_ && out == reply_; ++i)
          if (::sendto(fd_, junk_.data(), junk_.size(), 0, reinterpret_cast<sockaddr*>(&from), flen) >= 0) ++sent_;
      }
    });
  }
  ~BadReceiver() {
    // The thread sees the flag within about 50 ms. It is joined before the socket is closed, so it
    // cannot use a descriptor that is already closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int polls() const { return polls_; }
  long sent() const { return sent_; }

 private:
  std::string reply_, junk_;
  int spray_ = 0;
  bool flood_ = false;
  int fd_ = -1, port_ = 0;
  // These three are shared between the thread and the test, hence atomic. The strings and flags
  // above are set before the thread starts and not changed afterwards.
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

TEST_F(SscClient, BadSscV1AnswersNeverCrashAndShowNothing) {
  // 20,000 bytes in total, which still fits into one UDP datagram. A parser that recurses once per
  // bracket could run out of stack on it.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {{"truncated", R"({"m":{"rx1":{"name":"Lead)"},
               {"oversized", "{\"m\":{\"rx1\":{\"name\":\"" + std::string(8500, 'x') + "\"}}}"},
               {"nested 10,000 deep", deep},
               {"not UTF-8", "{\"m\":{\"rx1\":{\"freq\":\xff\xfe}}}"}};
  // The oversized case comes to 8,525 bytes: 21 before the name, 8,500 of x and 4 after it. Each
  // case gets a receiver and a client of its own, so none inherits a state from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BadReceiver rx(c.reply);
    SscOptions o;
    o.v1_port = rx.port();
    o.v2_port = 9;
    o.timings = fast();
    o.mdns = false;
    auto cl = std::make_shared<SennheiserClient>(std::vector<std::string>{"127.0.0.1"}, "", "", o);
    cl->start_polling();
    // The first poll already gets the bad bytes, so a third poll shows that the client went on
    // after at least one such answer.
    ASSERT_TRUE(eventually(10, [&] { return rx.polls() >= 3; })) << "the client keeps polling after bad answers";
    const StatusMap st = cl->get_status();
    EXPECT_FALSE(online(st, "1")) << st.dump();
    EXPECT_EQ((*cl->status())["connected"], 1);
    cl->stop_polling();
    EXPECT_TRUE(eventually(3, [&] { return cl->threads_running() == 0; }));
  }
}

const std::string GOOD_ANSWER = R"({"m":{"rx1":{"name":"Lead Vox","rf_level":-60,"mute":false}}})";

// Like the options of fast() for SSC v1, but for a port that belongs to a BadReceiver. The client
// is not added to clients_, so TearDown does not know it.
std::shared_ptr<SennheiserClient> stand_in_client(int port) {
  SscOptions o;
  o.v1_port = port;
  o.v2_port = 9;
  o.timings.discovery_period = 0.5;
  o.timings.v1_poll = 0.1;
  o.timings.v1_retry = 0.3;
  o.mdns = false;
  return std::make_shared<SennheiserClient>(std::vector<std::string>{"127.0.0.1"}, "", "", o);
}

TEST_F(SscClient, ForgedDatagramsFromTheReceiverAreDroppedAndTheSessionLives) {
  struct Case {
    const char* what;
    std::string junk;
  } cases[] = {
      {"not JSON", "\x01\x02garbage"}, {"truncated JSON", R"({"m":{"rx1":{"name":")"}, {"JSON but no object", "[42]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each poll brings one good answer followed by five junk datagrams from the same address and
    // port, so the sender's address cannot tell them apart.
    BadReceiver rx(GOOD_ANSWER, 5, c.junk);
    auto cl = stand_in_client(rx.port());
    cl->start_polling();
    ASSERT_TRUE(eventually(10, [&] { return online(cl->get_status(), "1"); }));
    int online_samples = 0;
    // 30 samples 100 ms apart cover about 3 s. A session that ended and came back would be offline
    // for a while and miss some samples, so the sum must be exactly 30.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      online_samples += online(cl->get_status(), "1");
    }
    EXPECT_EQ(online_samples, 30) << "forged datagrams ended the session";
    EXPECT_GT(cl->dropped(), 0u);
    // With a poll every 0.1 s, 3 s bring about 30 polls and 150 junk datagrams. More than 50
    // leaves room for a slow machine and still proves that junk was sent.
    EXPECT_GT(rx.sent(), 50);
    cl->stop_polling();
    EXPECT_TRUE(eventually(3, [&] { return cl->threads_running() == 0; }));
  }
}

TEST_F(SscClient, ReceiverThatFloodsIsReadWithinTheBudgetAndDropped) {
  // This junk is valid JSON and an object, so it is the amount that is tested here and not a parse
  // error.
  BadReceiver rx(GOOD_ANSWER, 0, "{\"x\":1}", true);
  auto cl = stand_in_client(rx.port());
  cl->start_polling();
  ASSERT_TRUE(eventually(30, [&] { return (*cl->status())["flooding"] == Json::array({"127.0.0.1"}); }))
      << "the flooding receiver is dropped; " << cl->status()->dump();
  EXPECT_FALSE(online(cl->get_status(), "1"));
  const long sent = rx.sent();
  // Makes sure the test means something: the sender must have sent over ten times what the budget
  // allows to be read in that period.
  EXPECT_GT(sent, 10L * V1_READS_PER_S * V1_FLOOD_SECONDS) << "the stand-in flooded";
  // Everything not read within the budget is lost in the socket buffer, unparsed.
  EXPECT_LE(cl->dropped(), static_cast<uint64_t>(V1_FLOOD_SECONDS + 2) * (V1_READS_PER_S + 400));
  const int polls = rx.polls();
  // At a poll every 0.1 s, 2 s would bring about 20 more polls if the receiver were still being
  // served.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(rx.polls(), polls) << "a dropped receiver is not polled during the pause";
}

TEST_F(SscClient, DiagnosticProbeReportsEveryPathAndNeverFails) {
  // The model name of 700 characters makes the identity body longer than the 600 the report keeps,
  // so the cut can be checked.
  start_unit(
      {{"protocol", "v2"}, {"password", "s3cret"}, {"model", std::string(700, 'M')}, {"channels", TWO_CHANNELS}});
  const Json good = sscv2_diag("127.0.0.1", "api", "s3cret", sim_->v2_port_of("u"));
  EXPECT_EQ(good["ip"], "127.0.0.1");
  // A prefix test, so any TLS 1.x version that the two sides agree on passes.
  EXPECT_EQ(good["tls"].get<std::string>().rfind("TLSv1", 0), 0u) << good["tls"];
  // One result per path and in the order of SSCV2_DIAG_PATHS. The fixed indexes 0, 2 and 3 below
  // depend on that order, so a change to the list must be followed here.
  ASSERT_EQ(good["results"].size(), SSCV2_DIAG_PATHS.size());
  const Json& identity = good["results"][0];
  EXPECT_EQ(identity["path"], "/api/device/identity");
  EXPECT_EQ(identity["status"], 200);
  EXPECT_EQ(identity["body"].get<std::string>().size(), 600u) << "bodies are cut";
  EXPECT_EQ(good["results"][3]["status"], 200) << "/api/channel/0";
  EXPECT_EQ(good["results"][2]["status"], 404) << "/api/ssc/schema is not simulated";

  // A receiver that echoes the credentials back: the report never carries them.
  TearDown();
  // The model name comes back in the identity body, so it puts the credentials into the report in
  // several spellings at once.
  start_unit({{"protocol", "v2"}, {"password", "s3cret"}, {"model", "api:s3cret YXBpOnMzY3JldA== s3cret"}});
  const Json echoed = sscv2_diag("127.0.0.1", "api", "s3cret", sim_->v2_port_of("u"));
  const std::string body = echoed["results"][0]["body"];
  EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
  // Searches without the trailing equals signs, so a spelling that was hidden just in part is
  // still found.
  EXPECT_EQ(body.find("YXBpOnMzY3JldA"), std::string::npos) << body;
  // Shows that the text was replaced and not that the body was simply empty, in which case the two
  // checks above would pass as well.
  EXPECT_NE(body.find("[hidden]"), std::string::npos) << body;
  const Json wrong = sscv2_diag("127.0.0.1", "api", "guess", sim_->v2_port_of("u"));
  EXPECT_EQ(wrong["results"][0]["status"], 401);
  const Json dead = sscv2_diag("127.0.0.1", "api", "s3cret", 9);
  // A host that cannot be reached still gives a full report: each path has an entry, with a short
  // error in place of a status.
  ASSERT_EQ(dead["results"].size(), SSCV2_DIAG_PATHS.size());
  for (const auto& r : dead["results"]) {
    EXPECT_TRUE(r.contains("error")) << r;
    EXPECT_LE(r["error"].get<std::string>().size(), 140u);
  }
  EXPECT_TRUE(dead["tls"].is_null());
}

}  // namespace
}  // namespace tess::backends::sennheiser_ssc
