/*
 * Checks the frequency parser on examples and noise, the stored list against real files, and the
 * risk and TV marks derived from it. The list, the data folder and the change hook are
 * process-wide, so the BackupStore fixture gives each test a fresh folder, an emptied list and its
 * own change counter. Loading tests first put a different list in memory, which makes the file the
 * only possible source of the expected result.
 */
#include "rf/backups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "core/data_folder.h"
#include "core/show_change.h"
#include "rf/location.h"
#include "rf/rf_status.h"

namespace tess::rf {
namespace {

namespace fs = std::filesystem;

TEST(ParseBackups, ExampleFromAnExport) {
  // 518.4 repeats 518.400 and is dropped, 600.0125 is cut after three decimals, and 608 has no
  // point.
  EXPECT_EQ(parse_backups("518.400, 518.4, 600.0125 and 608"), (std::vector<double>{518.4, 600.012}));
  // Both core edges are accepted, while 469.950 and 608.025 just beyond them are not; 1518.400
  // matches from its second digit.
  EXPECT_EQ(parse_backups("469.950 608.025 470.000 608.000 1518.400"), (std::vector<double>{470.0, 608.0, 518.4}));
  // Channel and group numbers carry no decimal point and are never taken.
  EXPECT_EQ(parse_backups("Group 2, Ch 12, 512"), std::vector<double>{});
  EXPECT_EQ(parse_backups("\"A\",\"512.1\"\r\n\"B\",\"512.100\"\r\n512.12"), (std::vector<double>{512.1, 512.12}));
}

TEST(ParseBackups, NoiseStaysInsideTheCore) {
  // The fixed seed makes every run see the same noise.
  std::mt19937 rng(7);
  std::string noise(BACKUPS_BODY_MAX, '\0');
  // Mostly digits and points, so the matcher is exercised, not just skipped.
  const char alphabet[] = "0123456789.5..\n, \xff\x80";
  // The -1 leaves out the literal's terminating zero.
  for (char& c : noise) c = alphabet[rng() % (sizeof alphabet - 1)];
  auto got = parse_backups(noise);
  // Without a hit the loop below would pass without checking anything.
  EXPECT_FALSE(got.empty());
  std::set<double> seen;
  for (double m : got) {
    EXPECT_GE(m, 470.0);
    EXPECT_LE(m, 608.0);
    EXPECT_TRUE(seen.insert(m).second) << m;
  }
}

class BackupStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("rf_backups_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_data_dir(dir_);
    reset_backups_for_tests();
    reset_location_for_tests();
    // The hook captures this, so TearDown has to remove it before the fixture is destroyed.
    set_show_change_hook([this] { ++changes_; });
  }
  void TearDown() override {
    set_show_change_hook(nullptr);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_backups reads it.
  void write(const std::string& text) { std::ofstream(dir_ / BACKUPS_FILE) << text; }
  fs::path dir_;
  int changes_ = 0;
};

TEST_F(BackupStore, LoadKeepsTheCoreAndRounds) {
  struct Case {
    const char* file;
    std::vector<double> list;
  } cases[] = {
      {R"([{"mhz": 512.12345}, {"mhz": 469.9}, {"mhz": 610}, {"mhz": "520.5"}, {"mhz": 512.123}])", {512.123, 520.5}},
      {R"([{"mhz": 512.1}, {"freq": 520}])", {}},  // an entry without mhz spoils the file
      {R"([{"mhz": 512.1}, {"mhz": "abc"}])", {}},
      {R"([{"mhz": 512.1}, 7])", {}},
      {R"({"mhz": 512.1})", {}},
      {"not json", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    // A leftover 500.0 would show that loading failed to replace the list, also where an empty
    // list is expected.
    set_backups({500.0});
    write(c.file);
    load_backups();
    EXPECT_EQ(backups(), c.list) << c.file;
  }
  // A missing file must empty the list just like a bad one.
  fs::remove(dir_ / BACKUPS_FILE);
  set_backups({500.0});
  load_backups();
  EXPECT_EQ(backups(), std::vector<double>{});
}

TEST_F(BackupStore, SaveWritesTheFileAndMarksTheShow) {
  set_backups({518.4, 600.012});
  save_backups();
  std::ifstream in(dir_ / BACKUPS_FILE);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compares the exact text, so the spacing after colons and commas is part of the file format.
  EXPECT_EQ(text, R"([{"mhz": 518.4}, {"mhz": 600.012}])");
  EXPECT_FALSE(fs::exists(dir_ / "backups.json.tmp"));
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(backup_freqs_hz(), (std::vector<std::int64_t>{518400000, 600012000}));
  // Empties only the memory; the values expected below must come back from the file.
  set_backups({});
  load_backups();
  EXPECT_EQ(backups(), (std::vector<double>{518.4, 600.012}));
}

TEST_F(BackupStore, ShowFileHooks) {
  Json entries = Json::parse(R"([{"mhz": 469.9}, {"mhz": 610}, {"mhz": 512.12345}, {"x": 1}, "junk", {"mhz": 520}])");
  // Of six entries, two are out of range, one has no mhz and one is no object, which leaves two.
  EXPECT_EQ(import_backups(entries), 2u);
  EXPECT_EQ(backups(), (std::vector<double>{512.123, 520.0}));
  EXPECT_EQ(export_backups(), Json::parse(R"([{"mhz": 512.123}, {"mhz": 520.0}])"));
  new_show_backups();
  EXPECT_EQ(backups(), std::vector<double>{});
  // Loading again shows that the empty list was also written to the file.
  load_backups();
  EXPECT_EQ(backups(), std::vector<double>{});
  // One change for the import and one for the new show; loading counts none.
  EXPECT_EQ(changes_, 2);
}

TEST_F(BackupStore, RiskFromTvAndMonitor) {
  set_backups({519.0, 530.0, 540.0, 600.0});
  std::vector<int> occupied{22};
  // No monitor: only TV occupancy decides, dbm stays null.
  Json none = backup_risk_entries(occupied, Json::object(), nullptr);
  // 519.0 lies in TV channel 22, which starts at 518 MHz and ends at 524 MHz.
  EXPECT_EQ(to_json_text(none[0]), R"({"mhz": 519.0, "risk": true, "why": null, "dbm": null, "tv_channel": 22})");
  EXPECT_EQ(to_json_text(none[1]), R"({"mhz": 530.0, "risk": false, "why": null, "dbm": null, "tv_channel": null})");
  // With a monitor: a reading's risk wins, then the level against the threshold.
  Json readings = {{"530.000 MHz", {{"risk", "intermod"}}}, {"600.000 MHz", {{"risk", "clear"}}}};
  LevelFn level = [](Hz hz) -> std::optional<double> {
    if (hz == 540000000) return -70.04;
    if (hz == 600000000) return -80.0;
    return std::nullopt;
  };
  // 530.0 is decided by its reading; 540.0 has no reading, so its level of -70.04 decides and is
  // reported as -70.0.
  Json with = backup_risk_entries(occupied, readings, level);
  EXPECT_EQ(with[1]["why"], "intermod");
  EXPECT_EQ(with[1]["risk"], true);
  EXPECT_EQ(to_json_text(with[2]),
            R"({"mhz": 540.0, "risk": true, "why": "rf_hot", "dbm": -70.0, "tv_channel": null})");
  EXPECT_EQ(with[3]["risk"], false);  // exactly at the threshold is not above it
  EXPECT_EQ(with[3]["dbm"], -80.0);
}

TEST(DecorateTv, OnlyChannelsInsideAnOccupiedChannel) {
  std::vector<int> occupied{22, 23};
  struct Case {
    const char* freq;
    std::optional<int> ch;
  } cases[] = {{"518.000 MHz", 22},           {"523.975 MHz", 22},   {"524.000 MHz", 23},
               {"530.000 MHz", std::nullopt}, {"N/A", std::nullopt}, {"---.--- MHz", std::nullopt},
               {"608.000 MHz", std::nullopt}};
  for (const auto& c : cases) {
    Json rec = {{"frequency", c.freq}};
    decorate_tv(rec, occupied);
    if (c.ch) {
      EXPECT_EQ(rec["tv_occupied"], true) << c.freq;
      EXPECT_EQ(rec["tv_channel"], *c.ch) << c.freq;
    } else {
      EXPECT_FALSE(rec.contains("tv_occupied")) << c.freq;
      EXPECT_FALSE(rec.contains("tv_channel")) << c.freq;
    }
  }
}

}  // namespace
}  // namespace tess::rf
