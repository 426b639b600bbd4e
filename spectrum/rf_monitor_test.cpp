/*
 * Checks the spectrum monitor against scripted analysers: which sweeps it makes, what it
 * publishes, and how it drops and finds devices. In the pass-by-pass tests, Rig hands an RFMonitor
 * its clock and FakeDrivers and the test calls run_pass() itself, so sweeps can be counted and
 * timeouts reached without waiting. Targets set before a pass take effect in that pass, and
 * readings are then taken from get_rf(). Tests that need the monitor's own thread poll with a
 * bounded wait instead. The product tests compare the fast set with the plain distance rule, and
 * the MonitorWorld tests cover process-wide state: the saved address, demo mode and the shared
 * monitors.
 */
#include "spectrum/rf_monitor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "http/request.h"
#include "http/route_table.h"
#include "spectrum/drivers/scpi.h"
#include "spectrum/spectrum_routes.h"
#include "tests/support/scpi_double.h"

namespace tess::spectrum {
namespace {

// A scripted analyser: records every sweep; returns a flat trace with a carrier on each target,
// or nothing once `silent`, or throws once `broken`.
class FakeDriver : public Driver {
 public:
  std::string label = "fake";
  bool found = true;
  // Atomic because a driver may be swept on the monitor's thread while the test holds it. The
  // plain vectors below have no such protection, so read or change them only when no pass can be
  // running.
  std::atomic<bool> silent{false}, broken{false};
  std::atomic<int> sweep_ms{0};
  std::vector<std::pair<double, double>> sweeps;
  std::vector<double> carriers;
  std::atomic<int> closes{0};
  std::string name() const override { return label; }
  std::optional<std::string> detect(Attempts* attempts) override {
    // Counts a probe even when the device is not found, as a real search would. The note left on
    // failure is the text the monitor joins into its status.
    if (attempts) (*attempts)["/dev/fake"]++;
    if (!found) note_ = label + " not here";
    return found ? std::optional<std::string>(label + " device") : std::nullopt;
  }
  Trace sweep(double a, double b, int n) override {
    if (sweep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sweep_ms));
    // Recorded before the failure switches are looked at, so sweeps that throw or return nothing
    // are counted too.
    sweeps.push_back({a, b});
    if (broken) throw std::runtime_error("sweep failed");
    if (silent) return {};
    Trace t;
    for (int i = 0; i < n; ++i) {
      // Both ends of the span are included, hence n - 1 steps; the max keeps a one-point sweep
      // from dividing by zero. Points less than 20 kHz from a carrier read -40 and the rest -100,
      // so a sweep with steps well over 40 kHz can pass a carrier unseen.
      double f = a + i * (b - a) / std::max(1, n - 1);
      double lv = -100;
      for (double c : carriers)
        if (std::fabs(f - c) < 20e3) lv = -40;
      t.push_back({f, lv});
    }
    return t;
  }
  void close() override { ++closes; }
};

// Both lambdas capture this, so a Rig must stay in place and outlive the monitor built from its
// options; the tests declare it first. Each search calls drivers once and appends one new
// FakeDriver, so made[0] is the first search's device and made.size() counts the searches.
struct Rig {
  double t = 1000;
  std::vector<std::shared_ptr<FakeDriver>> made;
  std::function<void(FakeDriver&)> setup;
  MonitorOptions options() {
    MonitorOptions o;
    o.clock = [this] { return t; };
    o.drivers = [this] {
      auto d = std::make_shared<FakeDriver>();
      if (setup) setup(*d);
      made.push_back(d);
      return DriverList{d};
    };
    return o;
  }
};

TEST(Monitor, HoldRule) {
  struct Case {
    std::vector<std::string> raw, published;
  };
  // A risk is published from its second sweep in a row, while clear takes effect at once. In the
  // third case intermod replaces interference, so its count starts again at 1 and only the next
  // intermod is published. In the last, the single clear ends the hold and the final intermod is
  // again a first one.
  const Case cases[] = {
      {{"interference", "clear"}, {"clear", "clear"}},
      {{"interference", "interference"}, {"clear", "interference"}},
      {{"interference", "intermod", "intermod"}, {"clear", "clear", "intermod"}},
      {{"intermod", "intermod", "intermod", "clear", "intermod"}, {"clear", "intermod", "intermod", "clear", "clear"}},
  };
  for (const auto& c : cases) {
    Hold h;
    std::vector<std::string> out;
    for (const auto& r : c.raw) out.push_back(_hold_step(h, r));
    EXPECT_EQ(out, c.published);
  }
}

TEST(Monitor, KeysAndProducts) {
  EXPECT_EQ(freq_key(507150000), "507.150 MHz");
  EXPECT_EQ(freq_key(470000000), "470.000 MHz");
  // 2*500.0-500.3 = 499.7 and 2*500.3-500.0 = 500.6 stay; a product on a carrier is dropped.
  EXPECT_EQ(_monitor_products({500.0e6, 500.3e6}), (std::vector<double>{499.7e6, 500.6e6}));
  // Now 2*500.3-500.6 = 500.0 falls on a carrier and must go, while 499.7 stays: it lies exactly
  // 300 kHz from 500.0, and the guard zone includes its limit.
  auto p = _monitor_products({500.0e6, 500.3e6, 500.6e6});
  EXPECT_EQ(std::count(p.begin(), p.end(), 500.0e6), 0);
  EXPECT_EQ(std::count(p.begin(), p.end(), 499.7e6), 1);
}

TEST(Monitor, FastProductFilterMatchesTheRule) {
  unsigned x = 7;
  // A small generator with a fixed seed, so a failing round fails again on the next run. Unsigned
  // overflow wraps by definition, and the shift takes the better-mixed upper bits, which also
  // keeps the int non-negative for the remainder.
  auto rnd = [&x](int span) { return x = x * 1103515245u + 12345u, int(x >> 16) % span; };
  for (int round = 0; round < 20; ++round) {
    std::vector<double> t;
    // Plans of 2 to 31 carriers. Odd rounds draw from 400 raster steps, 10 MHz at 25 kHz, which
    // crowds products onto carriers; even rounds draw from 5000, 125 MHz, which leaves many
    // products far from everything. The extra 0 or 1 kHz takes some carriers off the raster. Order
    // is random and repeats can occur.
    const int n = 2 + rnd(30);
    for (int i = 0; i < n; ++i)
      t.push_back(470e6 + (round % 3 ? 25e3 : 20e3) * rnd(round % 2 ? 400 : 5000) + rnd(2) * 1000);
    std::vector<double> want;
    for (double p : _intermod_products(t)) {
      double d = 1e18;
      for (double f : t) d = std::min(d, std::fabs(p - f));
      // d is the distance to the nearest carrier. A product exactly 120 kHz away is dropped and
      // one exactly 300 kHz away is kept, so the comparison must stay strict on one side and
      // inclusive on the other.
      if (d > OCCUPIED_KHZ * 1000 && d <= GUARD_KHZ * 1000) want.push_back(p);
    }
    EXPECT_EQ(_monitor_products(t), want) << "round " << round;
  }
}

TEST(Monitor, ProductSetEqualsTheBruteForceSet) {
  unsigned x = 31;
  auto rnd = [&x](int span) { return x = x * 1103515245u + 12345u, int(x >> 16) % span; };
  auto brute = [](const std::vector<double>& t) {
    std::vector<double> want;
    for (double p : _intermod_products(t)) {
      double d = 1e18;
      for (double f : t) d = std::min(d, std::fabs(p - f));
      if (d > OCCUPIED_KHZ * 1000 && d <= GUARD_KHZ * 1000) want.push_back(p);
    }
    return want;
  };
  struct Case {
    const char* name;
    double from, span_hz, raster_hz;
    int n;
  };
  // Odd hertz over a wide band take the path without a lattice bitmap (2^26 points at most).
  const Case cases[] = {
      {"1 kHz raster, dense", 500e6, 12e6, 1e3, 40},
      {"odd hertz, narrow", 500e6, 3e6, 1, 25},
      {"odd hertz over 138 MHz", 470e6, 138e6, 1, 30},
      {"25 kHz raster across the band", 470e6, 138e6, 25e3, 45},
  };
  for (const auto& c : cases) {
    std::vector<double> t;
    // Two 15-bit draws make one 30-bit fraction in [0, 1), since a single draw is too coarse for
    // single hertz over 138 MHz. Scaling by span over raster and rounding puts each carrier on a
    // whole raster step.
    for (int i = 0; i < c.n; ++i)
      t.push_back(c.from + std::round((static_cast<double>(rnd(1 << 15)) * (1 << 15) + rnd(1 << 15)) / (1u << 30) *
                                      c.span_hz / c.raster_hz) *
                               c.raster_hz);
    // The window below takes its edges from the carriers at one third and one half of the list, so
    // lo stays below hi only when the list is sorted.
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    const auto want = brute(t);
    // Guards against a case that proves nothing: two empty lists would compare equal.
    EXPECT_FALSE(want.empty()) << c.name;
    ProductSet set(t);
    EXPECT_EQ(set.between(-1e18, 1e18), want) << c.name;
    // A window's lookup is exactly the products inside it.
    const double lo = t[t.size() / 3] - 300e3, hi = t[t.size() / 2] + 300e3;
    // Both edges count as inside, matching the closed range that between() promises.
    std::vector<double> slice;
    for (double p : want)
      if (p >= lo && p <= hi) slice.push_back(p);
    EXPECT_EQ(set.between(lo, hi), slice) << c.name;
  }
}

TEST(Monitor, ProductsFollowAChangeOfTheCarrierSet) {
  Rig rig;
  // Energy on 499.7 MHz, the product 2 x 500.0 - 500.3 of the second plan only.
  rig.setup = [](FakeDriver& d) { d.carriers = {500.0e6, 500.3e6, 499.7e6}; };
  RFMonitor m(false, rig.options());
  // The products of this pair are 499.5 and 501.0 MHz, each 500 kHz from the nearest carrier and
  // so outside the guard zone. The energy on 499.7 therefore matches no product and the list stays
  // empty.
  m.set_targets({500.0e6, 500.5e6});
  m.run_pass();
  EXPECT_TRUE(m.get_rf()["channels"]["500.000 MHz"]["intermod"].empty());
  m.set_targets({500.0e6, 500.3e6});
  m.run_pass();
  Json hits = m.get_rf()["channels"]["500.000 MHz"]["intermod"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["offset_khz"], -300.0);
  // The carriers are the same, yet the list must empty: the cached plan has to be rebuilt when the
  // High Density switch changes, not just when the targets do.
  m.set_hd(true);
  m.run_pass();
  EXPECT_TRUE(m.get_rf()["channels"]["500.000 MHz"]["intermod"].empty());
}

TEST(Monitor, DensePlanIsSweptWindowByWindowAtFineResolution) {
  Rig rig;
  std::vector<double> plan;
  // The carriers span 63 * 450 kHz = 28.35 MHz. One window of 300 points over that would step by
  // more than 90 kHz and miss most of them, so the plan has to be split.
  for (int i = 0; i < 64; ++i) plan.push_back(500e6 + i * 450e3);
  rig.setup = [&plan](FakeDriver& d) { d.carriers = plan; };
  RFMonitor m(false, rig.options());
  m.set_targets(plan);
  const size_t windows = _sweep_windows(plan).size();
  // Each pass analyses one window, so readings for all 64 carriers exist only after as many passes
  // as there are windows.
  for (size_t i = 0; i < windows; ++i) m.run_pass();
  auto& d = *rig.made.at(0);
  ASSERT_EQ(d.sweeps.size(), 2 * windows);
  // Each pass sweeps the overview first and its window second, so the odd indexes are the windows.
  // The small allowance absorbs floating-point rounding.
  for (size_t i = 1; i < d.sweeps.size(); i += 2)
    EXPECT_LE((d.sweeps[i].second - d.sweeps[i].first) / (POINTS - 1), WINDOW_STEP_KHZ * 1000 + 1e-6);
  Json ch = m.get_rf()["channels"];
  ASSERT_EQ(ch.size(), plan.size());
  // Each carrier's own peak is seen (a coarse window would miss the 40 kHz-wide carriers).
  for (auto& [k, r] : ch.items()) EXPECT_EQ(r["peak_db"], -40.0) << k;
}

TEST(Monitor, WindowsRoundRobinAndReadingsFollowTargets) {
  Rig rig;
  RFMonitor m(false, rig.options());
  // Unsorted on purpose, with a zero and a repeat: three channels must remain. 500.0 and 500.3
  // share a window reaching 400 kHz beyond the outer carriers, 499.6 to 500.7 MHz, and 520.0 gets
  // its own.
  m.set_targets({520.0e6, 500.0e6, 0, 500.3e6, 500.0e6});
  m.set_overview_band(470e6, 608e6);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(m.run_pass(), SWEEP_PERIOD_S);
  auto& d = *rig.made.at(0);
  ASSERT_EQ(d.sweeps.size(), 8u);
  const std::pair<double, double> overview{470e6, 608e6}, w1{499.6e6, 500.7e6}, w2{519.6e6, 520.4e6};
  EXPECT_EQ(d.sweeps, (std::vector<std::pair<double, double>>{overview, w1, overview, w2, overview, w1, overview, w2}));
  Json rf = m.get_rf();
  EXPECT_EQ(rf["present"], true);
  EXPECT_EQ(rf["backend"], "fake");
  EXPECT_EQ(rf["status"], "connected: fake device");
  ASSERT_EQ(rf["channels"].size(), 3u);
  EXPECT_EQ(rf["channels"]["500.300 MHz"]["spectrum"].size(), 43u);  // every 7th of 300 points
  EXPECT_EQ(m.get_scan()["overview"]["pts"].size(), 290u);
  EXPECT_EQ(m.get_scan()["overview"]["band"], Json::array({470000000, 608000000}));
  // A removed channel loses its reading at the next pass, even though its window is not swept.
  m.set_targets({500.0e6, 500.3e6});
  m.run_pass();
  EXPECT_EQ(m.get_rf()["channels"].size(), 2u);
  EXPECT_FALSE(m.get_rf()["channels"].contains("520.000 MHz"));
  m.set_targets({});
  m.run_pass();
  EXPECT_TRUE(m.get_rf()["channels"].empty());
  // Band changes that make no sense are ignored.
  m.set_overview_band(600e6, 500e6);
  m.set_overview_band(std::nan(""), 500e6);
  m.run_pass();
  // With no targets there is no window to sweep, so the last recorded sweep is the overview and
  // shows the band still in use.
  EXPECT_EQ(d.sweeps.back(), overview);
}

TEST(Monitor, HeldVerdictReachesTheReadingOnTheSecondAnalysis) {
  Rig rig;
  rig.setup = [](FakeDriver& d) { d.carriers = {500.2e6}; };  // a signal in the guard zone, no carrier
  RFMonitor m(false, rig.options());
  m.set_targets({500.0e6});
  // The signal is 200 kHz off, between the 120 kHz occupied part and the 300 kHz guard limit. It
  // is listed as an interferer at once; only the risk verdict waits for the second analysis.
  m.run_pass();
  EXPECT_EQ(m.get_rf()["channels"]["500.000 MHz"]["risk"], "clear");
  EXPECT_EQ(m.get_rf()["channels"]["500.000 MHz"]["interferers"].size(), 1u);
  m.run_pass();
  EXPECT_EQ(m.get_rf()["channels"]["500.000 MHz"]["risk"], "interference");
}

TEST(Monitor, WedgedAnalyzerIsDroppedAndSearchedAgain) {
  Rig rig;
  RFMonitor m(false, rig.options());
  m.set_targets({500.0e6});
  m.run_pass();
  ASSERT_TRUE(m.present());
  ASSERT_FALSE(m.get_rf()["channels"].empty());
  rig.made[0]->silent = true;
  // The last good sweep was at 1000. Exactly 6.0 s of silence is still tolerated, as the limit has
  // to be exceeded; 1006.5 is the first time past it.
  for (double dt : {1.0, 3.0, 6.0}) {
    rig.t = 1000 + dt;
    EXPECT_DOUBLE_EQ(m.run_pass(), SWEEP_PERIOD_S);
    EXPECT_TRUE(m.present()) << dt;
  }
  rig.t = 1006.5;
  EXPECT_DOUBLE_EQ(m.run_pass(), 0.0);  // next pass at once
  EXPECT_FALSE(m.present());
  EXPECT_EQ(m.status(), "analyzer stopped responding \u2014 reconnecting\u2026");
  EXPECT_TRUE(m.get_rf()["channels"].empty());
  EXPECT_EQ(rig.made[0]->closes, 1);
  m.run_pass();  // a fresh driver, fresh probe counts
  // Two drivers in total shows that the pass that dropped the first one did not search as well; it
  // returned a pause of 0 so that the next pass could.
  ASSERT_EQ(rig.made.size(), 2u);
  EXPECT_TRUE(m.present());
}

TEST(Monitor, ThreeFailuresInARowReset) {
  Rig rig;
  RFMonitor m(false, rig.options());
  m.set_targets({500.0e6});
  m.run_pass();
  // The clock stays at 1000 throughout, so the silence limit cannot be what drops the driver; only
  // the third throwing pass in a row can.
  rig.made[0]->broken = true;
  m.run_pass();
  m.run_pass();
  EXPECT_TRUE(m.present());
  m.run_pass();
  EXPECT_FALSE(m.present());
  EXPECT_TRUE(m.get_scan()["overview"].is_null());
  EXPECT_TRUE(m.get_rf()["channels"].empty());
  EXPECT_EQ(m.status(), "connected: fake device");  // kept until the next search
}

TEST(Monitor, SearchNotesAndOrder) {
  MonitorOptions o;
  o.clock = [] { return 0.0; };
  auto a = std::make_shared<FakeDriver>(), b = std::make_shared<FakeDriver>(), c = std::make_shared<FakeDriver>();
  a->label = "A", a->found = false;
  b->label = "B", b->found = false;
  c->label = "C";
  // Hands out the same three objects at every search, so changing c->found below decides what the
  // next search sees.
  o.drivers = [&] { return DriverList{a, b, c}; };
  RFMonitor m(false, o);
  EXPECT_DOUBLE_EQ(m.run_pass(), SWEEP_PERIOD_S);
  EXPECT_EQ(m.backend(), "C");
  c->found = false;
  m.reselect();
  EXPECT_FALSE(m.present());
  // Nothing was found, so the pause is the longer search retry, and the status joins each driver's
  // note in probing order.
  EXPECT_DOUBLE_EQ(m.run_pass(), 8.0);
  EXPECT_EQ(m.status(), "A not here; B not here; C not here");
  MonitorOptions none;
  // A function that returns an empty list is not the same as no function, which would mean the
  // real analysers.
  none.drivers = [] { return DriverList{}; };
  RFMonitor empty(false, none);
  empty.run_pass();
  EXPECT_EQ(empty.status(), "no analyzer found on USB");
}

TEST(Monitor, SimulatedMonitorThreadAndReadersNeverWait) {
  RFMonitor m(true);
  m.set_targets({507.15e6, 561.4e6});
  m.start();
  for (int i = 0; i < 200 && m.get_rf()["channels"].size() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json rf = m.get_rf();
  EXPECT_EQ(rf["backend"], "simulated");
  EXPECT_EQ(rf["status"], "simulated (no analyzer plugged in)");
  // The two targets are too far apart to share a window, so after the first pass only one of them
  // may have a reading.
  EXPECT_GE(rf["channels"].size(), 1u);
  for (auto& [k, r] : rf["channels"].items()) EXPECT_EQ(r["risk"], "clear") << k;
  ASSERT_TRUE(m.level_at(507.15e6));
  EXPECT_GT(*m.level_at(507.15e6), -60);
  m.stop();
}

TEST(Monitor, ReadersDoNotWaitForASlowSweep) {
  Rig rig;
  rig.setup = [](FakeDriver& d) { d.sweep_ms = 1500; };
  rig.t = 0;
  MonitorOptions o = rig.options();
  // Falls back to the steady clock; rig.t would stand still and is a plain double that the
  // monitor's thread would read.
  o.clock = nullptr;
  RFMonitor m(false, o);
  m.set_targets({500e6});
  m.start();
  // Gives the thread time to enter its 1.5 s sweep. A call that waited for that sweep would be
  // held for about 1.4 s, well over the 1 s allowed below for all 60 calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    m.get_rf();
    m.get_scan();
    m.set_targets({500e6, 510e6});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  m.stop();
}

TEST(Monitor, BackupPieces) {
  Json channels = {{"512.100 MHz", {{"risk", "intermod"}}}, {"514.000 MHz", {{"risk", "clear"}}}};
  auto at = [](double level) { return [level](double) -> std::optional<double> { return level; }; };
  auto none = [](double) -> std::optional<double> { return std::nullopt; };
  struct Case {
    double hz;
    std::function<std::optional<double>(double)> level;
    Json dbm, why;
    bool hot;
  };
  // The reading's own verdict wins even at a low level; rf_hot is used only when the reading gives
  // no reason. Hot needs a level strictly above the limit, so -80.0 against -80 is not hot. Levels
  // are rounded to one decimal, -70.06 to -70.1, and a missing one stays null.
  const Case cases[] = {
      {512.1e6, at(-95.04), -95.0, "intermod", false},
      {514.0e6, at(-70.06), -70.1, "rf_hot", true},
      {514.0e6, at(-80.0), -80.0, nullptr, false},
      {516.0e6, none, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    Json j = rf_backup_pieces(c.hz, channels, -80, c.level);
    EXPECT_EQ(j["dbm"], c.dbm) << c.hz;
    EXPECT_EQ(j["why"], c.why) << c.hz;
    EXPECT_EQ(j["hot"], c.hot) << c.hz;
  }
}

// Runs a route handler without a socket: the request comes from the target string, and the status
// code and body are kept for the test to read.
class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string method, std::string target) {
    method_ = std::move(method);
    target_ = std::move(target);
    // Without a query, find returns npos and substr keeps the whole target.
    path_ = target_.substr(0, target_.find('?'));
    query_ = http::parse_query(target_);
    client_ip_ = "127.0.0.1";
  }
  std::optional<std::string> read_body(size_t) override { return ""; }
  size_t content_length() const override { return 0; }
  void send(std::string_view body, std::string_view, int c, const http::Headers&) override {
    code = c, out = body, began_ = true;
  }
  void status(int c, const http::Headers&) override { code = c, began_ = true; }
  http::Connection& take_over() override { throw std::logic_error("no stream"); }
  Json json() const { return Json::parse(out); }
  int code = 0;
  std::string out;
};

class MonitorWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; a
    // leftover from an earlier process with the same id is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("tess_rf_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    core::set_data_dir(dir_);
    reset_rf_for_tests();
    backends::set_demo(false);
  }
  void TearDown() override {
    // Monitors are stopped first, before the options and scan context are cleared and the data
    // folder is deleted.
    reset_rf_for_tests();
    set_live_monitor_options_for_tests(nullptr);
    set_scan_context(nullptr);
    backends::set_demo(false);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(MonitorWorld, RfNetAddressPattern) {
  http::RouteTable routes;
  register_spectrum_routes(routes);
  struct Case {
    const char* addr;
    int code;
    const char* saved;
  };
  // The order matters, because each row starts from the address the one before left. A refused
  // address must leave both the saved value and the one in SCPI as they were. Escapes are decoded
  // and outer spaces trimmed before the check, so the fifth row saves sa-1.local; a six-digit port
  // is refused.
  const Case cases[] = {
      {"192.168.10.20:5025", 200, "192.168.10.20:5025"},
      {"bad addr", 400, "192.168.10.20:5025"},
      {"sa!1", 400, "192.168.10.20:5025"},
      {"%3Brm%20-rf%20%2F", 400, "192.168.10.20:5025"},
      {"%20%20sa-1.local%20", 200, "sa-1.local"},
      {"host:123456", 400, "sa-1.local"},
      {"", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    FakeRequest r("POST", std::string("/rf/scpi?addr=") + c.addr);
    (*routes.find_post("/rf/scpi"))(r);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.json()["ok"], c.code == 200 ? 1 : 0);
    EXPECT_EQ(r.json()["addr"], c.saved);
    EXPECT_EQ(scpi_addr(), c.saved);
  }
  std::ifstream f(dir_ / "rf_net.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Clearing writes an empty address instead of removing the file.
  EXPECT_EQ(text, "{\"addr\": \"\"}");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // load_rf_net() reads it.
  std::ofstream(dir_ / "rf_net.json") << "{\"addr\": \"a;b\"}";
  EXPECT_EQ(load_rf_net(), "");  // a hand-edited bad address reads as none
}

// A loopback SCPI analyser that answers every trace query with a flat trace.
std::optional<std::string> rigol(const std::string& line) {
  // The monitor's info line, checked below, is built from the first two comma-separated fields of
  // this reply plus the address.
  if (line == "*IDN?") return "Rigol Technologies,RSA3030,X,1\n";
  if (line.find("OPC?") != std::string::npos) return "1\n";
  if (line.rfind(":TRAC:DATA?", 0) == 0) return "-90,-91,-92,-93\n";
  return std::nullopt;
}

TEST_F(MonitorWorld, SavedAddressTakesPriorityAtOnce) {
  set_live_monitor_options_for_tests([] {
    MonitorOptions o;
    o.drivers = [] {
      DriverList v;
      // Looked up at each search, so an address saved later puts the network analyser first in the
      // next list.
      if (!scpi_addr().empty()) v.push_back(std::make_shared<NetworkAnalyzerDriver>());
      auto usb = std::make_shared<FakeDriver>();
      usb->label = "tinySA", usb->found = false;
      v.push_back(usb);
      return v;
    };
    return o;
  });
  load_rf_net();
  auto m = current_rf();
  // Once the status has left its starting text, the first search has failed and the long retry
  // pause follows. Saving the address now has to cut that pause short: the wait below gives up
  // after about 3 s.
  for (int i = 0; i < 200 && m->status() == "starting"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m->status(), "tinySA not here");
  tess::testing::ScpiDouble sa(rigol);
  ASSERT_TRUE(set_rf_net("127.0.0.1:" + std::to_string(sa.port())));
  for (int i = 0; i < 300 && !m->present(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(m->present());  // well inside the 8 s search pause
  EXPECT_EQ(m->backend(), "Network analyzer");
  EXPECT_EQ(m->info(), "Rigol Technologies RSA3030 (SCPI 127.0.0.1:" + std::to_string(sa.port()) + ")");
  // Stops the monitor while the loopback analyser still exists; sa is destroyed only when the test
  // body ends.
  reset_rf_for_tests();
}

TEST_F(MonitorWorld, DemoUsesTheSimulatorUntilARealAnalyzerIsPresent) {
  // Shared and atomic: the driver factory reads it on the live monitor's thread while the test
  // changes it, and the factory's copies keep it alive.
  auto found = std::make_shared<std::atomic<bool>>(false);
  set_live_monitor_options_for_tests([found] {
    MonitorOptions o;
    o.drivers = [found] {
      auto d = std::make_shared<FakeDriver>();
      d->label = "tinySA";
      d->found = *found;
      return DriverList{d};
    };
    return o;
  });
  backends::set_demo(true);
  auto m = current_rf();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->simulate());
  // Stands in for the application's scan data; the route must merge these fields with the
  // monitor's own band and overview.
  set_scan_context([] {
    return Json{{"tv", Json::array({Json{{"ch", 20}, {"lo", 506e6}, {"hi", 512e6}}})},
                {"tv_available", true},
                {"location_set", true}};
  });
  http::RouteTable routes;
  register_spectrum_routes(routes);
  FakeRequest scan("GET", "/rf/scan");
  (*routes.find_get("/rf/scan"))(scan);
  Json j = scan.json();
  EXPECT_EQ(j["band"], Json::array({470000000, 608000000}));
  EXPECT_EQ(j["tv"][0]["ch"], 20);
  EXPECT_EQ(j["location_set"], true);
  EXPECT_TRUE(j.contains("overview"));

  Json view = rf_status_view({500e6}, false, "US", true);
  // Present, though empty, because the last argument says that the caller is on the host.
  EXPECT_EQ(view["rf_net"], "");
  EXPECT_TRUE(view.contains("rf_backend"));

  backends::set_demo(false);
  EXPECT_FALSE(current_rf()->simulate());  // live mode: the live monitor, not present, says why
  // The live monitor searches every 8 s; a reselect-free restart shows a newly found analyser.
  *found = true;
  reset_rf_for_tests();
  backends::set_demo(true);
  std::shared_ptr<RFMonitor> live;
  // The live monitor searches on its own thread, so the simulator may be returned for the first
  // few calls; the loop allows about 3 s for the switch.
  for (int i = 0; i < 300; ++i) {
    live = current_rf();
    if (!live->simulate()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(live->simulate());
  EXPECT_EQ(live->backend(), "tinySA");
}

}  // namespace
}  // namespace tess::spectrum
