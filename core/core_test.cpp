/*
 * Checks the shared base code: JSON text, port parsing, the debug log, the settings store and the
 * data folder. Log and store are process-wide, so the two fixtures point them at a temporary
 * folder of their own and reset the log around each test. Where it matters what is on disk, tests
 * read the raw file with slurp(), because settings::load() also answers with writes that have not
 * landed yet. Some tests fork children to kill a save halfway or to flush from a copied process,
 * and others set the umask and put it back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/json_text.h"
#include "core/log_text.h"
#include "core/settings_file.h"
#include "core/store_lock.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Makes a folder of its own and deletes it with its contents at the end. As a fixture member it
// lives for exactly one test.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tess-app-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Goes straight to the disk, past the settings store. A missing file reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonText, SeparatorsAndAsciiEscapes) {
  Json v = {{"a", 1}, {"b", Json::array({true, nullptr})}, {"t", "x, y: \"z\""}, {"u", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"}};
  EXPECT_EQ(to_json_text(v), R"({"a": 1, "b": [true, null], "t": "x, y: \"z\"", "u": "caf\u00e9 \ud83c\udfa4"})");
  // The comma and colon follow an escaped quote, so they are still inside the string and must not
  // get a space.
  EXPECT_EQ(to_json_text(Json::parse(R"({"k": "a\\\"b,:"})")), R"({"k": "a\\\"b,:"})");
}

TEST(Port, OnlyDecimalPortNumbers) {
  // The values 0 and 65536 lie just outside the range. The others check that the whole text must
  // be digits, with no sign, space, hex prefix or trailing letters.
  struct Case {
    const char* text;
    std::optional<int> port;
  } cases[] = {{"1176", 1176},         {"8080", 8080},       {"0", std::nullopt},   {"65536", std::nullopt},
               {"12ab", std::nullopt}, {"-1", std::nullopt}, {" 80", std::nullopt}, {"0x50", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(core::parse_port(c.text), c.port) << c.text;
}

// The time the log sees; it moves when a test changes it, so quiet periods need no waiting.
double FAKE_NOW = 0;
double fake_clock() {
  return FAKE_NOW;
}

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test left in the process-wide log before it is started in this
    // folder.
    debug_log::reset();
    debug_log::start(dir.path);
    debug_log::set_clock_for_tests(fake_clock);
    FAKE_NOW = 1000;
  }
  void TearDown() override { debug_log::reset(); }
  // Splits at line ends, so a line break that slipped into an entry would show up as an extra
  // line.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir.path / "debug.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempDir dir;
};

// Keeps the throw and the dbg call in one place, so repeated calls count as the same site.
void fail_at_one_site(const char* note) {
  try {
    throw std::runtime_error("bad value\nsecond line");
  } catch (...) {
    dbg(note);
  }
}

TEST_F(DebugLog, QuietPeriodAndCounts) {
  // Three failures at one site within the quiet period give one line, marked x1.
  for (int i = 0; i < 3; ++i) fail_at_one_site("note");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  std::regex form(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d core_test\.cpp:\d+ std::runtime_error x1  note \| bad value second line$)");
  EXPECT_TRUE(std::regex_match(got[0], form)) << got[0];

  // With the quiet period over, the fourth failure is written. Its x4 also counts the two that
  // were held back.
  FAKE_NOW += QUIET_S;
  fail_at_one_site("note");
  got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find(" x4  note | "), std::string::npos) << got[1];
}

// A missing file and a refused connection are everyday results, and a note without an exception
// has nothing to report. The log file must not even be created.
TEST_F(DebugLog, ExpectedFailuresAreNotWritten) {
  try {
    throw std::system_error(ENOENT, std::generic_category(), "gone");
  } catch (...) {
    dbg();
  }
  try {
    throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory));
  } catch (...) {
    dbg();
  }
  try {
    throw std::system_error(ECONNREFUSED, std::system_category());
  } catch (...) {
    dbg();
  }
  dbg("nothing in hand");
  EXPECT_FALSE(fs::exists(dir.path / "debug.log"));
}

TEST_F(DebugLog, NumberParseNoteAndMessageCut) {
  try {
    (void)std::stoi("abc");
  } catch (...) {
    dbg("note");
  }
  try {
    throw std::runtime_error(std::string(500, 'm'));
  } catch (...) {
    dbg();
  }
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("std::invalid_argument x1  note | stoi"), std::string::npos) << got[0];
  // A message of 500 characters is cut to 200. The + 3 steps over the " | " in front of it.
  EXPECT_EQ(got[1].substr(got[1].find(" | ") + 3), std::string(200, 'm'));
}

TEST(LogSafe, ControlCharactersAreEscaped) {
  // Besides ASCII controls and DEL, the two-byte controls such as U+009B are escaped byte by byte.
  // U+00A0, just above them, passes unchanged, and so does a lone lead byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"10.0.0.9:1", "10.0.0.9:1"},
      {"k\n[photo] saved x", "k\\x0a[photo] saved x"},
      {"a\r\tb", "a\\x0d\\x09b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\xc2\\x9b"
       "2J"},
      {"S\xC3\xB8ren \xC2\xA0\xE2\x9C\x93", "S\xC3\xB8ren \xC2\xA0\xE2\x9C\x93"},
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

// A note or message that quotes outside text stays on its one line.
TEST_F(DebugLog, OutsideTextCannotAddALine) {
  try {
    throw std::runtime_error("bad\x1b[2J value");
  } catch (...) {
    // The note imitates a complete log line. Its line break must come out as \x0a, which keeps the
    // whole text inside one entry.
    dbg("/photo\n2026-01-01 00:00:00 forged.cpp:1 std::runtime_error x1");
  }
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" /photo\\x0a2026-01-01 00:00:00 forged.cpp:1 std::runtime_error x1 | bad\\x1b[2J value"),
            std::string::npos)
      << got[0];
}

TEST_F(DebugLog, RotatesBeforeReachingTheLimit) {
  {
    std::ofstream big(dir.path / "debug.log");
    // Leaves 20 bytes of room, less than any log line needs, so the next entry has to rotate
    // first.
    big << std::string(DEBUG_LOG_MAX - 20, 'x');
  }
  fail_at_one_site("rotate");
  // The size is unchanged: the old file was moved whole and the new entry went to a fresh one.
  EXPECT_EQ(fs::file_size(dir.path / "debug.log.1"), static_cast<uintmax_t>(DEBUG_LOG_MAX - 20));
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("rotate"), std::string::npos);
}

TEST_F(DebugLog, NothingBeforeStart) {
  // Undoes the start() of the fixture, so the log has no folder to write to.
  debug_log::reset();
  fail_at_one_site("early");
  EXPECT_FALSE(fs::exists(dir.path / "debug.log"));
}

// Data folder and log share one directory, so a test can tell from debug.log whether a failure was
// reported.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_data_dir(dir.path);
    debug_log::reset();
    debug_log::start(dir.path);
  }
  void TearDown() override { debug_log::reset(); }
  TempDir dir;
};

TEST_F(Settings, SaveIsAsciiWithWideSeparatorsAndLoadsBack) {
  Json v = {{"name", "S\xC3\xB8ren"}, {"on", true}, {"n", 2.5}};
  settings::save("x.json", v);
  // Read right after save() returns: without a store-lock hold the file is already in place by
  // then.
  EXPECT_EQ(slurp(dir.path / "x.json"), R"({"name": "S\u00f8ren", "on": true, "n": 2.5})");
  EXPECT_FALSE(fs::exists(dir.path / "x.json.tmp"));
  auto back = settings::load("x.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST_F(Settings, BadFilesGiveDefaultsAndOnlyBadOnesAreLogged) {
  // A missing file is normal on a first start, so it gives no value and no log entry.
  EXPECT_FALSE(settings::load("missing.json"));
  EXPECT_FALSE(fs::exists(dir.path / "debug.log"));
  // Broken syntax, valid JSON that is not an object, and an empty file are all refused.
  for (const char* text : {"{not json", "[1, 2]", ""}) {
    std::ofstream(dir.path / "bad.json") << text;
    EXPECT_FALSE(settings::load("bad.json")) << text;
  }
  EXPECT_TRUE(fs::exists(dir.path / "debug.log"));
}

TEST_F(Settings, SaveKilledHalfWayLeavesThePreviousFile) {
  const Json old_value = {{"v", "old"}};
  settings::save("s.json", old_value);
  const std::string old_text = slurp(dir.path / "s.json");
  Json big = Json::object();
  // 8 MiB takes long enough to write that the kill can land in the middle of it.
  big["v"] = std::string(8 << 20, 'n');
  // Different delays place the kill at different points: before the first save, during a write or
  // between two saves.
  for (int delay_us : {0, 200, 1000, 3000, 8000}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      while (true) settings::save("s.json", big);
    }
    usleep(delay_us);
    // SIGKILL cannot be caught, so the child has no chance to tidy up.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string now = slurp(dir.path / "s.json");
    // Either the old file or a complete new one; never a torn one.
    if (now != old_text) {
      ASSERT_EQ(now.size(), to_json_text(big).size()) << "delay " << delay_us;
      // Puts the small file back, so the next round again starts from the known old text.
      settings::save("s.json", old_value);
    }
  }
}

// Inside a store-lock hold nothing is renamed yet, but every reader here already sees the
// writes; they are all in place, and no .tmp is left, the moment the hold ends.
TEST_F(Settings, WritesUnderAHoldAreReadBackAndInPlaceWhenItEnds) {
  settings::save("a.json", Json{{"v", 0}});
  const std::string before = slurp(dir.path / "a.json");
  {
    RecursiveLock hold(STORE_LOCK);
    settings::save("a.json", Json{{"v", 1}});
    settings::save("b.json", Json{{"w", 1}});
    // A second save of the same file within the hold replaces the first; the last value wins.
    settings::save("a.json", Json{{"v", 2}});
    // The disk still has the old text while load() below already returns the new value.
    EXPECT_EQ(slurp(dir.path / "a.json"), before);
    EXPECT_FALSE(fs::exists(dir.path / "b.json"));
    EXPECT_EQ(settings::load("a.json"), Json({{"v", 2}}));
    EXPECT_EQ(settings::load("b.json"), Json({{"w", 1}}));
    EXPECT_EQ(settings::read_file(dir.path / "a.json"), to_json_text(Json{{"v", 2}}));
    // Another thread reading meanwhile sees the same.
    std::optional<Json> seen;
    // This thread does not hold STORE_LOCK. If load() needed it, the join would wait forever, as
    // the holder is the one waiting.
    std::thread([&] { seen = settings::load("a.json"); }).join();
    EXPECT_EQ(seen, Json({{"v", 2}}));
  }
  EXPECT_EQ(slurp(dir.path / "a.json"), to_json_text(Json{{"v", 2}}));
  EXPECT_EQ(slurp(dir.path / "b.json"), to_json_text(Json{{"w", 1}}));
  {
    // A second hold, to show that write_queued() puts files in place before the hold ends.
    RecursiveLock hold(STORE_LOCK);
    settings::save("c.json", Json{{"c", 1}});
    // For a caller that goes on to move or copy live files itself.
    settings::write_queued();
    EXPECT_EQ(slurp(dir.path / "c.json"), to_json_text(Json{{"c", 1}}));
  }
  // Nobody waits for this one's rename; it is read back at once and lands on its own.
  settings::save_unwaited("u.json", Json{{"u", 1}});
  EXPECT_EQ(settings::load("u.json"), Json({{"u", 1}}));
  // Waits for the flush with a limit of 10 seconds; after that the file on disk must be complete.
  EXPECT_TRUE(settings::wait_synced(10));
  EXPECT_EQ(slurp(dir.path / "u.json"), to_json_text(Json{{"u", 1}}));
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// A child forked (without exec) while the flusher runs can still save and flush: it inherits
// neither the flusher's lock nor its wait.
TEST_F(Settings, AChildForkedWhileFlushingSavesAndFlushes) {
  int hung = 0, failed = 0;
  // Whether the fork meets a busy flusher is a matter of timing, so it is tried 20 times.
  for (int round = 0; round < 20; ++round) {
    // The flusher is woken, and mostly still at work, when the fork comes.
    for (int f = 0; f < 4; ++f) settings::save("busy" + std::to_string(f) + ".json", Json{{"round", round}});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the exit handlers copied from the parent, and
    // reports through its exit code whether the flush came.
    if (child == 0) {
      settings::save("child.json", Json{{"round", round}});
      // Generous: a loaded disk takes seconds per flush; the fault is a flush that never comes.
      _exit(settings::wait_synced(10) ? 0 : 1);
    }
    int status = 0;
    pid_t got = 0;
    // Looks every 10 ms for up to 1500 * 10 ms = 15 s. That is longer than the child's own limit
    // of 10 s, so a flush that never comes counts as failed and only a stuck child as hung.
    for (int i = 0; i < 1500 && (got = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (got == 0) {
      ++hung;
      kill(child, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
    if (hung || failed) break;  // one is the fault; more rounds only add waiting
  }
  EXPECT_EQ(hung, 0) << "children stuck for 15 s";
  EXPECT_EQ(failed, 0) << "children whose flush never came";
  // The parent's own writes must get through as well after all the forks.
  EXPECT_TRUE(settings::wait_synced(5));
}

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Umask 022, as on most desktops: without explicit modes everything here is world-readable.
TEST_F(Settings, SecretsAreOwnerOnlyAndWiderFilesAreTightened) {
  // The umask belongs to the whole process, so it is put back at the end.
  const mode_t old_mask = ::umask(022);
  struct Case {
    // Each file goes through one of the two ways of writing: direct means write_direct(),
    // otherwise save().
    const char* name;
    bool direct;
  } cases[] = {{"apps.json", false}, {"remote_token.json", true}};
  for (const auto& c : cases) {
    const fs::path p = dir.path / c.name;
    // Start from a readable file and a leftover .tmp open to everyone; neither may pass its mode
    // on to the secret.
    std::ofstream(p) << "{}";
    ::chmod(p.c_str(), 0644);
    std::ofstream(p.string() + ".tmp") << "stale";
    ::chmod((p.string() + ".tmp").c_str(), 0666);
    const Json v = {{"token", "s3cret"}};
    if (c.direct)
      settings::write_direct(c.name, v, settings::FileMode::secret);
    else
      settings::save(c.name, v, settings::FileMode::secret);
    EXPECT_EQ(mode_of(p), 0600u) << c.name;
    EXPECT_EQ(*settings::load(c.name), v) << c.name;
    // Written once more with no file there, since creating a file and replacing one set the mode
    // in different situations.
    fs::remove(p);
    if (c.direct)
      settings::write_direct(c.name, v, settings::FileMode::secret);
    else
      settings::save(c.name, v, settings::FileMode::secret);
    EXPECT_EQ(mode_of(p), 0600u) << c.name << " (new)";
  }
  settings::save("labels.json", Json::object());
  // Without the secret mode the umask decides: 0666 without the bits of 022 is 0644.
  EXPECT_EQ(mode_of(dir.path / "labels.json"), 0644u);
  ::umask(old_mask);
}

TEST(DataFolder, CreatedOwnerOnlyAndAnExistingOneLeftAlone) {
  const mode_t old_mask = ::umask(022);
  TempDir root;
  // None of the three levels exists yet, so the call has to create the parents too.
  const fs::path made = root.path / "a" / "b" / "Varnel Deck";
  const char* was = std::getenv("TESSARINE_DATA_DIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = was ? was : "";
  ::setenv("TESSARINE_DATA_DIR", made.c_str(), 1);
  EXPECT_EQ(core::choose_data_dir(), made);
  if (was)
    ::setenv("TESSARINE_DATA_DIR", saved.c_str(), 1);
  else
    ::unsetenv("TESSARINE_DATA_DIR");
  // The data folder itself is closed to others, while the parents made on the way keep the
  // ordinary 0777 without 022 = 0755.
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(mode_of(made.parent_path()), 0755u);
  const fs::path existing = root.path / "dev";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  // A folder that is already there keeps the mode its owner gave it.
  core::create_data_dir(existing);
  EXPECT_EQ(mode_of(existing), 0755u);
  ::umask(old_mask);
}

}  // namespace
}  // namespace tess
