/*
 * Drives the walk recorder through its public calls: recordings are started, marked and stopped in
 * real time, then read back through the parsed form, the CSV and the list, which must agree. The
 * fixture gives each test its own data folder and feeds the recorder from the demo rig on a
 * shifted clock, so a planted fault falls at a known second. The parser is checked separately on
 * literal text, and the full-disk case runs in a child process. The recorder's state outlives a
 * single call, so teardown resets it.
 */
#include "monitor/walk_recorder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "backends/fake_client.h"
#include "core/data_folder.h"
#include "monitor/thresholds.h"

namespace tess::monitor {
namespace {

namespace fs = std::filesystem;

double wall() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// offset_ is atomic because the recorder keeps sampling while the test body sleeps, so the source
// lambda runs outside the test's own thread.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/tess-walk-XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_thresholds_for_tests();
    // The demo rig, on a clock shifted by offset_: tests choose where its planted faults fall.
    set_walk_source_for_tests([this] { return backends::FakeClient::status_at(wall() + offset_.load()); });
  }
  void TearDown() override {
    // The recording ends first: its source lambda captures this fixture, and its file lies in the
    // folder removed below.
    reset_walk_for_tests();
    set_walk_source_for_tests(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void wait_for_end() {
    for (int i = 0; i < 200 && walk_state()["recording"] == true; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::path dir_;
  std::atomic<double> offset_{0};
};

// The demo's second ULX-D channel loses its carrier for the first 4 s of every 28 s.
TEST_F(WalkTest, PlantedDropoutIsShadedWhereItHappenedAndSurvivesTheCsv) {
  const double now = wall();
  // Example: with now = 99, now + 1 is 100, its window began at 84, and the next boundary is 112.
  // The offset becomes 12, so the rig's clock reads 111 now and reaches 112 one second into the
  // walk. Taking the next boundary keeps the offset above zero.
  const double start_of_fault = std::floor((now + 1.0) / 28.0) * 28.0 + 28.0;  // a window boundary
  offset_ = start_of_fault - (now + 1.0);                                      // the fault starts 1 s into the walk
  // Key order fixes the indexes used below: 0 is the faulty channel, 1 the healthy one.
  const WalkAnswer a = walk_start({"10.10.19.78:2", "10.10.21.10:1"}, "host");
  ASSERT_EQ(a.code, 200) << a.body.dump();
  const std::string id = a.body["id"];
  // The marker falls at 1.5 s and the stop at 5.5 s, so the fault from 1 s to 5 s both begins and
  // ends inside the recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(walk_marker("stage left", "Phone A").code, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_EQ(walk_stop().code, 200);

  const auto rec = walk_read(id);
  ASSERT_TRUE(rec);
  // One list per channel, each entry a [start, end] pair in seconds from the start of the walk.
  const Json& spans = (*rec)["dropouts"][0];
  ASSERT_EQ(spans.size(), 1u) << spans.dump();
  // One meter tick of slack each side, plus scheduling.
  EXPECT_NEAR(spans[0][0].get<double>(), 1.0, 0.25);
  EXPECT_NEAR(spans[0][1].get<double>(), 5.0, 0.25);
  EXPECT_EQ((*rec)["dropouts"][1], Json::array()) << "the healthy channel has no dropout";
  ASSERT_EQ((*rec)["markers"].size(), 1u);
  EXPECT_EQ((*rec)["markers"][0]["text"], "stage left");
  EXPECT_EQ((*rec)["markers"][0]["by"], "Phone A");
  EXPECT_NEAR((*rec)["markers"][0]["t"].get<double>(), 1.5, 0.3);
  EXPECT_EQ((*rec)["end"]["reason"], "stopped");
  // 5.5 s at one sample per 100 ms gives about 55; the lower bound leaves room for a busy machine,
  // the upper for one extra sample.
  const size_t n = (*rec)["t"].size();
  EXPECT_GE(n, 45u) << "about ten samples a second";
  EXPECT_LE(n, 56u);

  // The CSV carries every sample and the marker: read it back and compare.
  const auto csv = walk_csv(id);
  ASSERT_TRUE(csv);
  std::istringstream in(*csv);
  std::string line;
  std::getline(in, line);
  // Rows end in CRLF and getline removes only the line feed, so the carriage return is still
  // there.
  EXPECT_EQ(line, "Time,Elapsed (s),Channel,Name,RF (0-100),RF (dBm),Quality,Audio,Online,Dropout,Antenna,Marker\r");
  // Rows already read per channel, which is also the index of the next row's sample in the columns
  // of walk_read.
  std::vector<size_t> seen(2, 0);
  int markers = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    // Drops the carriage return before splitting. The split knows no quoting, so a comma inside a
    // name or marker would break the cell count.
    std::stringstream row(line.substr(0, line.size() - 1));
    for (std::string c; std::getline(row, c, ',');) cells.push_back(c);
    // getline yields no cell after a final comma, so the empty Marker cell of a sample row is put
    // back to reach 12.
    if (line.size() > 1 && line[line.size() - 2] == ',') cells.emplace_back();
    ASSERT_EQ(cells.size(), 12u) << line;
    // An empty Channel cell is what tells a marker row from a sample row.
    if (cells[2].empty()) {
      EXPECT_EQ(cells[11], "stage left");
      ++markers;
      continue;
    }
    const size_t c = cells[2] == "10.10.19.78:2" ? 0 : 1;
    const size_t i = seen[c]++;
    const Json& s = (*rec)["series"][c];
    EXPECT_DOUBLE_EQ(std::stod(cells[1]), (*rec)["t"][i].get<double>());
    EXPECT_EQ(std::stoi(cells[4]), s["rf"][i].get<int>());
    EXPECT_EQ(std::stoi(cells[8]), s["on"][i].get<int>());
    EXPECT_EQ(std::stoi(cells[9]), s["drop"][i].get<int>());
  }
  EXPECT_EQ(seen, (std::vector<size_t>{n, n}));
  EXPECT_EQ(markers, 1);

  const Json list = walk_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["channels"], Json::array({"Keys Vox", "Lead Vox"}));
  EXPECT_NEAR(list[0]["length"].get<double>(), 5.5, 0.4);
}

TEST_F(WalkTest, RefusalsAndBounds) {
  EXPECT_EQ(walk_stop().code, 409);
  EXPECT_EQ(walk_marker("x", "host").code, 409);
  EXPECT_EQ(walk_start({}, "host").code, 400);
  EXPECT_EQ(walk_start({"10.9.9.9:1"}, "host").body["error"], "No such channel: 10.9.9.9:1");
  std::vector<std::string> many;
  // Distinct keys, one more than WALK_MAX_CHANNELS; repeated ones would be merged.
  for (int i = 0; i < 17; ++i) many.push_back("10.10.21.10:" + std::to_string(i));
  EXPECT_EQ(walk_start(many, "host").code, 400);

  const WalkAnswer a = walk_start({"10.10.21.10:1", "10.10.21.10:1"}, "host");
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(walk_state()["channels"].size(), 1u) << "a channel chosen twice is recorded once";
  EXPECT_EQ(walk_start({"10.10.21.10:2"}, "host").body["error"], "A walk test is already recording.");
  EXPECT_EQ(walk_delete(a.body["id"]).code, 409);

  // An overlong marker is shortened to WALK_MARKER_MAX bytes and accepted, not refused.
  const WalkAnswer big = walk_marker(std::string(10 * 1024, 'a'), "host");
  EXPECT_EQ(big.code, 200);
  EXPECT_EQ(big.body["text"].get<std::string>().size(), WALK_MARKER_MAX);
  EXPECT_EQ(walk_marker(" \t\n", "host").code, 400);
  // 119 letters plus a two-byte character make 121 bytes. A cut at 120 would keep only its first
  // byte, so the whole character goes and 119 remain.
  EXPECT_EQ(walk_marker(std::string(WALK_MARKER_MAX - 1, 'b') + "\xc3\xa9", "host").body["text"],
            std::string(WALK_MARKER_MAX - 1, 'b'))
      << "a character is never cut in half";
  int accepted = 0, refused = 0;
  // The two markers accepted above may have used part of the same second's allowance, so only the
  // upper bound on accepted ones is checked.
  for (int i = 0; i < 100; ++i) (walk_marker("m", "host").code == 200 ? accepted : refused)++;
  EXPECT_LE(accepted, WALK_MARKERS_PER_SECOND);
  EXPECT_GE(refused, 100 - WALK_MARKERS_PER_SECOND);

  ASSERT_EQ(walk_stop().code, 200);
  EXPECT_EQ(walk_stop().code, 409);
  EXPECT_EQ(walk_state()["last"]["reason"], "stopped");
  // A parent path, a path after a good id, an empty id and a letter among the digits; deleting by
  // such an id answers 404, like an unknown recording.
  for (const char* bad : {"../walk-20261221-031500", "walk-20261221-031500/../x", "", "walk-2026122a-031500"}) {
    EXPECT_FALSE(valid_walk_id(bad)) << bad;
    EXPECT_EQ(walk_delete(bad).code, 404);
  }
  EXPECT_EQ(walk_delete(a.body["id"]).code, 200);
  EXPECT_EQ(walk_list(), Json::array());
}

TEST(WalkFile, ACrashCutLineEndsTheDataAndOtherDamageIsSkipped) {
  const std::string head =
      R"({"walk":1,"id":"x","started":100,"rf_threshold":25,"channels":[{"key":"a:1","name":"A"}]})"
      "\n";
  // The samples at 0.2 and 0.3 end in 1 and start with 10 and 9, below the threshold of 25; they
  // form the one dropout span, from the first such sample to the last.
  const std::string text = head +
                           R"({"t":0.1,"s":[[80,null,4,50,1,null,0]]})"
                           "\n"
                           "garbage\n" +
                           R"({"t":0.2,"s":[[10,null,4,50,1,null,1]]})"
                           "\n"
                           R"({"t":0.25,"m":"balcony","by":"host"})"
                           "\n"
                           R"({"t":0.3,"s":[[9,null,4,50,1,null,1]]})"
                           "\n"
                           R"({"t":0.4,"s":[[80,nu)";
  const Json r = parse_walk_text(text, "x");
  EXPECT_EQ(r["t"], Json::array({0.1, 0.2, 0.3}));
  // The unfinished last line sets cut and is not counted as skipped; only the garbage line is.
  // Length comes from the last whole sample, 0.3.
  EXPECT_EQ(r["cut"], true);
  EXPECT_EQ(r["skipped"], 1);
  // No end record was written, as after a crash, so end stays null.
  EXPECT_EQ(r["end"], nullptr);
  EXPECT_EQ(r["dropouts"][0], Json::parse("[[0.2,0.3]]"));
  EXPECT_EQ(r["markers"][0]["text"], "balcony");
  EXPECT_EQ(r["length"], 0.3);
  EXPECT_THROW(parse_walk_text("{\"walk\":2}\n", "x"), std::runtime_error);
  EXPECT_THROW(parse_walk_text("", "x"), std::runtime_error);
}

// A full disk ends the walk cleanly and says so; what was written stays readable. The
// recording folder sits on a small tmpfs in a mount namespace of a child process.
TEST_F(WalkTest, FullDiskStopsTheRecordingAndSaysSo) {
  // The threadsafe style runs the test binary afresh for the child, so it does not fork with the
  // recorder's threads half copied.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The private mount namespace keeps the tmpfs out of the rest of the system, and it vanishes
  // with the child. The filler takes what is left of the 64k while the recording is open, so a
  // later write fails. Exit codes tell the step: 3 no namespace or mount, 4 no start, 5 wrong
  // reason, 6 wrong message, 7 unreadable recording.
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
        fs::create_directories(walk_dir());
        if (mount("tmpfs", walk_dir().c_str(), "tmpfs", 0, "size=64k") != 0) _exit(3);
        if (walk_start({"10.10.21.10:1", "10.10.21.10:2", "10.10.19.78:1", "10.10.19.78:2", "10.10.19.78:3",
                        "10.10.20.40:1", "10.10.20.40:2", "10.10.22.30:1"},
                       "host")
                .code != 200)
          _exit(4);
        {
          std::ofstream fill(walk_dir() / "filler", std::ios::binary);
          const std::string block(4096, 'x');
          while (fill.write(block.data(), block.size())) {
          }
        }
        for (int i = 0; i < 100 && walk_state()["recording"] == true; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Json last = walk_state()["last"];
        std::cerr << last.dump() << std::endl;
        if (!last.is_object() || last["reason"] != "write failed") _exit(5);
        if (last["error"].get<std::string>().rfind("The disk is full: the walk test stopped after", 0) != 0) _exit(6);
        fs::remove(walk_dir() / "filler");
        const auto rec = walk_read(last["id"]);
        _exit(rec && (*rec)["channels"].size() == 8 ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tess::monitor
