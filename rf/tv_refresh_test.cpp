// The refresh against a simulated TV Query service over HTTPS on 127.0.0.1, with a test
// certificate made here. The real service is never contacted.
#include "rf/tv_refresh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_folder.h"
#include "rf/gzip_text.h"
#include "rf/location.h"
#include "rf/tv_lookup.h"
#include "rf/tv_query.h"
#include "tests/support/python_sim.h"

namespace tess::rf {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so the comparison in the test fails and not
// this helper.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ASSERT_TRUE returns from the function it stands in, which is why this returns void; a failure
// here does not by itself stop the caller.
void make_cert(const fs::path& dir, const std::string& name) {
  ASSERT_TRUE(tess::testing::make_test_cert(dir, name));
}

// The TV Query stand-in with its request log.
class Sim {
 public:
  Sim(const fs::path& dir, const std::string& cert, std::vector<std::string> extra) : log_(dir / "requests.log") {
    // The tests share one directory, so a log left by an earlier simulator could be counted by
    // requests().
    fs::remove(log_);
    std::vector<std::string> args = {
        "--cert", (dir / (cert + ".pem")).string(), "--key", (dir / (cert + ".key")).string(), "--log", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<tess::testing::PythonSim>(std::string(TESS_SOURCE_DIR) + "/tools/tvq_sim.py", dir / "port",
                                                      args);
  }
  int port() const { return sim_->port(); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path log_;
  std::unique_ptr<tess::testing::PythonSim> sim_;
};

// The suite shares one temporary directory, named by process id so that parallel runs do not
// collide, and two certificates made once. Each test gets a new data folder in it with an old
// table to replace or keep.
class Refresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("rf_refresh_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make_cert(dir_, "good");
    make_cert(dir_, "other");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data" / "tvdata");
    core::set_data_dir(dir_ / "data");
    core::set_resource_dir(dir_ / "res");
    // These states belong to the process, not to the fixture, and would carry over from the test
    // before.
    reset_tv_lookup_for_tests();
    reset_location_for_tests();
    reset_tv_update_for_tests();
    set_override_dir(dir_ / "data");
    // Data that a failed refresh must leave alone.
    old_ = gzip("callsign,service,rf_chan,lat,lon,erp_kw\nOLD,DTV,14,40.0,-75.0,1\n");
    // One station on channel 14 at 40, -75; later tests ask for it to tell the old table from a
    // new one.
    std::ofstream(dest() / STATIONS_FILE, std::ios::binary) << old_;
    std::ofstream(dest() / ZIPS_FILE, std::ios::binary) << gzip("zip,lat,lon\n19000,40.0,-75.0\n");
  }
  void TearDown() override {
    reset_tv_update_for_tests();
    reset_tv_lookup_for_tests();
  }
  fs::path dest() const { return dir_ / "data" / "tvdata"; }
  // trusted names the certificate that refresh accepts, apart from the one the simulator serves,
  // so a test can set up a mismatch.
  void point_at(const Sim& sim, const std::string& trusted = "good") {
    ASSERT_GT(sim.port(), 0) << "simulator did not start";
    set_tv_query_source("https://127.0.0.1:" + std::to_string(sim.port()), dir_ / (trusted + ".pem"));
  }
  static fs::path dir_;
  std::string old_;
};
fs::path Refresh::dir_;

// Follows a whole run: progress calls, both files, the requests sent and the lookup. 56
// jurisdictions with 9 stations each give 504 rows, just over the floor of 500.
TEST_F(Refresh, GathersEveryJurisdictionAndReplacesTheTable) {
  Sim sim(dir_, "good", {"--per-state", "9", "--last", "9"});
  point_at(sim);
  std::vector<std::string> seen;
  Json meta = refresh(
      dest(),
      [&](int done, int total, const std::string& state) {
        // The code is appended after this check, so done must equal the number of earlier calls: 0
        // at first, 55 at the end.
        EXPECT_EQ(done, static_cast<int>(seen.size()));
        EXPECT_EQ(total, 56);
        seen.push_back(state);
      },
      0, 10, 0.01);
  ASSERT_EQ(seen.size(), STATES.size());
  for (size_t i = 0; i < STATES.size(); ++i) EXPECT_EQ(seen[i], STATES[i]);
  // 9 good lines per jurisdiction; the duplicates and bad lines of each reply are dropped.
  EXPECT_EQ(meta["rows"], 504);
  EXPECT_EQ(meta["source"], "FCC TV Query (in-app update)");
  // The date depends on the day of the run, so only the length of YYYY-MM-DD is checked.
  EXPECT_EQ(meta["build_date"].get<std::string>().size(), 10u);
  EXPECT_EQ(Json::parse(slurp(dest() / META_FILE)), meta);
  EXPECT_FALSE(fs::exists(dest() / "tv_stations.csv.gz.tmp"));
  auto csv = gunzip(slurp(dest() / STATIONS_FILE));
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->substr(0, csv->find('\n')), "callsign,service,rf_chan,lat,lon,erp_kw");
  EXPECT_NE(csv->find("\nKAL000,DTV,14,25.0,-70.0,10.0\n"), std::string::npos);
  EXPECT_EQ(csv->find("KAL900"), std::string::npos);
  auto req = sim.requests();
  // One request for each jurisdiction, so nothing was retried.
  ASSERT_EQ(req.size(), 56u);
  // A log line holds the path, the query and the two headers set by fetch, so this pins the whole
  // request as well as the order.
  EXPECT_EQ(req[0], "/fcc-bin/tvq state=AL&list=4 curl/8.4.0 */*");
  EXPECT_EQ(req[55], "/fcc-bin/tvq state=MP&list=4 curl/8.4.0 */*");
  // The lookup reads the new table once its cache is reset.
  reset_cache();
  EXPECT_EQ(active_channels(25.0, -70.0, std::nullopt).front(), 14);
}

// A station 3 cm inside the 50-mile radius stays inside after a refresh: the written
// table keeps its coordinates exact.
TEST_F(Refresh, StationOnTheRadiusEdgeIsKept) {
  Sim sim(dir_, "good", {"--per-state", "9", "--last", "9", "--edge"});
  point_at(sim);
  // The 504 regular rows and the edge station. The null progress function is allowed, as refresh
  // tests it before calling.
  EXPECT_EQ(refresh(dest(), nullptr, 0, 10, 0.01)["rows"], 505);
  reset_cache();
  const double lat = 43.285072, lon = -84.8069;                               // ZIP 48889
  // Proves that the case is a sharp one: at six decimals the station lies outside the radius, so
  // finding channel 23 below means the table kept the unrounded values.
  EXPECT_GT(_haversine_km(lat, lon, 43.474167, -83.845833), tv_radius_km());  // rounded: 4 cm outside
  auto occupied = active_channels(lat, lon, std::nullopt);
  EXPECT_NE(std::find(occupied.begin(), occupied.end(), 23), occupied.end());
}

TEST_F(Refresh, FiveHundredStationsIsTheFloor) {
  struct Case {
    const char* last;
    bool ok;
  } cases[] = {{"4", false}, {"5", true}};  // 55 x 9 + last = 499 or 500
  // The failing case has to run first. The passing one replaces the table and writes the meta
  // file, both of which the failing case expects untouched.
  for (const auto& c : cases) {
    Sim sim(dir_, "good", {"--per-state", "9", "--last", c.last});
    point_at(sim);
    if (c.ok) {
      EXPECT_EQ(refresh(dest(), nullptr, 0, 10, 0.01)["rows"], 500);
    } else {
      try {
        refresh(dest(), nullptr, 0, 10, 0.01);
        ADD_FAILURE() << "499 stations accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FCC returned only 499 stations - refusing to overwrite");
      }
      // Compares the compressed bytes, so even rewriting the same rows could show up as a
      // difference.
      EXPECT_EQ(slurp(dest() / STATIONS_FILE), old_);
      EXPECT_FALSE(fs::exists(dest() / META_FILE));
    }
  }
}

TEST_F(Refresh, FailingJurisdictionIsTriedThreeTimes) {
  Sim sim(dir_, "good", {"--fail", "NY"});
  point_at(sim);
  try {
    refresh(dest(), nullptr, 0, 10, 0.01);
    ADD_FAILURE() << "refresh succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FCC fetch failed for NY: HTTP 503");
  }
  auto req = sim.requests();
  ASSERT_EQ(req.size(), 31u + 3u);  // AL..NM once, NY three times, nothing after
  // NY has index 31 in STATES, so entries 31 to 33 are its three attempts.
  for (size_t i = 31; i < 34; ++i) EXPECT_EQ(req[i].substr(0, 27), "/fcc-bin/tvq state=NY&list=");
  EXPECT_EQ(slurp(dest() / STATIONS_FILE), old_);
}

// The simulator serves "other" while refresh trusts only "good", so the host name matches a server
// whose certificate cannot be verified.
TEST_F(Refresh, UntrustedCertificateIsRefused) {
  Sim sim(dir_, "other", {});
  point_at(sim, "good");
  try {
    refresh(dest(), nullptr, 0, 10, 0.01);
    ADD_FAILURE() << "refresh accepted an untrusted certificate";
  } catch (const std::runtime_error& e) {
    // Only the start is compared, because the rest is curl's own text and varies with its version
    // and TLS library.
    EXPECT_EQ(std::string(e.what()).rfind("FCC fetch failed for AL: ", 0), 0u) << e.what();
  }
  // The handshake fails before a request is sent, so the log stays empty.
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(slurp(dest() / STATIONS_FILE), old_);
}

// fetch allows curl the https scheme alone. A retry unit of 0 makes the three attempts follow each
// other without a pause.
TEST_F(Refresh, PlainHttpIsNeverFetched) {
  set_tv_query_source("http://127.0.0.1:9", {});
  EXPECT_THROW(refresh(dest(), nullptr, 0, 2, 0.0), std::runtime_error);
}

TEST_F(Refresh, JobReportsProgressAndResetsTheLookup) {
  Sim sim(dir_, "good", {"--per-state", "9", "--last", "9"});
  point_at(sim);
  set_tv_update_timing_for_tests(0, 10, 0.01);
  EXPECT_EQ(tv_update_json()["state"], "");
  EXPECT_TRUE(start_tv_update());
  // The first call set running before it returned and the job still has 56 requests to make, so
  // this one is turned away.
  EXPECT_FALSE(start_tv_update());  // one job at a time
  EXPECT_EQ(tv_update_json()["running"], true);
  ASSERT_TRUE(wait_tv_update_for_tests(60));
  Json u = tv_update_json();
  EXPECT_EQ(u["state"], "done");
  EXPECT_EQ(u["running"], false);
  EXPECT_EQ(u["error"], nullptr);
  EXPECT_EQ(u["total"], 56);
  // Progress is reported before each fetch and success does not raise it, so it stays at the last
  // index.
  EXPECT_EQ(u["done"], 55);
  EXPECT_EQ(u["finished"]["rows"], 504);
  EXPECT_EQ(data_meta()["rows"], 504);
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{});  // OLD is gone
}

TEST_F(Refresh, FailedJobKeepsThePreviousData) {
  Sim sim(dir_, "good", {"--fail", "AL"});
  point_at(sim);
  set_tv_update_timing_for_tests(0, 10, 0.01);
  // Asked before the job as well, so that the same answer at the end shows the failure changed
  // nothing.
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{14});
  ASSERT_TRUE(start_tv_update());
  ASSERT_TRUE(wait_tv_update_for_tests(60));
  Json u = tv_update_json();
  EXPECT_EQ(u["state"], "error");
  EXPECT_EQ(u["error"], "FCC fetch failed for AL: HTTP 503");
  // finished is null because no run has succeeded since the reset; a failure does not clear an
  // earlier result.
  EXPECT_EQ(u["finished"], nullptr);
  EXPECT_EQ(active_channels(40.0, -75.0, std::nullopt), std::vector<int>{14});
}

}  // namespace
}  // namespace tess::rf
