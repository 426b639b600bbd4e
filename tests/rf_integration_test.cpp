// RF coordination through the real binary with the TV data shipped beside it.
// These tests never ask for a TV data refresh: the binary's refresh goes to the real service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json get_json(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  Response r = fetch(port, method, target, body);
  EXPECT_EQ(r.status, 200) << target;
  EXPECT_EQ(r.header("content-type"), "application/json") << target;
  return json::parse(r.body);
}

TEST(RfBinary, ZipLookupSuggestionsAndBackupsSurviveARestart) {
  TempDir tmp;
  ServerProcess::Options o;
  o.data_dir = tmp.path / "data";
  json first_occupied;
  {
    ServerProcess srv(o);
    json st = get_json(srv.port(), "GET", "/tv/status");
    EXPECT_EQ(st["available"], true);
    EXPECT_GT(st["meta"]["rows"].get<int>(), 2000);
    EXPECT_EQ(st["update"]["state"], "");

    // No location yet: the demo ULXD4Q gets no suggestions in the US.
    EXPECT_EQ(fetch(srv.port(), "GET", "/rf/suggest?key=10.10.19.78:1").body,
              R"({"ok": false, "need_location": true})");

    json loc = get_json(srv.port(), "POST", "/location?zip=10001");
    EXPECT_EQ(loc["resolved"], true);
    std::vector<int> occupied = loc["occupied"];
    first_occupied = loc["occupied"];
    EXPECT_GE(occupied.size(), 5u);

    json b = get_json(srv.port(), "POST", "/backups", "Backup A,561.800\nBackup B,470.100\n");
    EXPECT_EQ(b.dump(), R"({"backups":[{"mhz":561.8},{"mhz":470.1}]})");

    json s = get_json(srv.port(), "GET", "/rf/suggest?key=10.10.19.78:1");
    ASSERT_EQ(s["ok"], true) << s.dump();
    EXPECT_EQ(s["family"], "Shure/ULXD");
    EXPECT_EQ(s["tv_channels"], loc["occupied"]);
    ASSERT_EQ(s["suggestions"].size(), 6u);
    for (const auto& p : s["suggestions"]) {
      long long hz = p["hz"];
      int ch = static_cast<int>(14 + (hz - 470000000) / 6000000);
      EXPECT_EQ(std::count(occupied.begin(), occupied.end(), ch), 0) << hz;
      EXPECT_GE(std::llabs(hz - 561800000), 350000) << hz;  // the backup is a carrier
    }
  }
  {
    ServerProcess srv(o);  // the loaders at start-up bring both back
    json loc = get_json(srv.port(), "GET", "/location");
    EXPECT_EQ(loc["location"]["zip"], "10001");
    EXPECT_EQ(loc["occupied"], first_occupied);
    EXPECT_EQ(get_json(srv.port(), "GET", "/backups")["backups"].size(), 2u);
  }
}

TEST(RfBinary, OversizedBackupBodyIsNotReadAndEmptiesTheList) {
  ServerProcess srv;
  get_json(srv.port(), "POST", "/backups", "512.100");
  Connection c(srv.port());
  std::string body(200001, '5');
  Response r = c.request("POST", "/backups", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"backups": []})");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(RfBinary, DamagedStationFileMeansNoDataNotAllClear) {
  TempDir tmp;
  ServerProcess::Options o;
  o.data_dir = tmp.path / "data";
  fs::create_directories(o.data_dir / "tvdata");
  // A refreshed copy cut short on disk takes precedence over the shipped file.
  std::ofstream(o.data_dir / "tvdata" / "tv_stations.csv.gz", std::ios::binary) << "\x1f\x8b\x08\x00 cut";
  ServerProcess srv(o);
  EXPECT_EQ(get_json(srv.port(), "GET", "/tv/status")["available"], false);
  get_json(srv.port(), "POST", "/location?zip=10001");
  EXPECT_EQ(fetch(srv.port(), "GET", "/rf/suggest?key=10.10.19.78:1").body,
            R"({"ok": false, "need_location": true, "no_tvdata": true})");
}

}  // namespace
}  // namespace tess::testing
