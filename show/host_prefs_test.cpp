/*
 * Checks the host preferences through their public functions, against real files in a temporary
 * folder. The preferences live in process-wide memory, so the fixture resets them around each
 * test. A second reset inside a test stands for a restart: whatever is read after the following
 * load must have come from the file. The view rules run as a table of patches, while the label,
 * accent, startup prompt and update preference have tests of their own.
 */
#include "show/host_prefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/settings_file.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

// Gives each test its own data folder, empty preferences and demo mode switched off. Both the
// memory and the demo flag outlive a test, so TearDown puts them back as well.
class HostPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tess_prefs_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_host_prefs_for_tests();
    backends::set_demo(false);
  }
  void TearDown() override {
    reset_host_prefs_for_tests();
    backends::set_demo(false);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

Json parse(const char* text) {
  return Json::parse(text);
}

// Each row starts from a view that has hidden ["h1"], order ["o1"], size "l", sortMode "rf",
// type ["iem"], free {"f1": [1, 2]}, applies one patch and lists the members expected to change.
TEST_F(HostPrefs, UpdateViewRules) {
  // Every member differs from its default, so a patch that wrongly resets one shows up in the
  // comparison. It is itself applied through update_view and so has to pass the same checks.
  const Json start = parse(R"({"hidden": ["h1"], "order": ["o1"], "size": "l", "sortMode": "rf",
                               "type": ["iem"], "free": {"f1": [1, 2]}})");
  std::string long_key(65, 'a');
  // 600 entries exceed VIEW_LIST_MAX (512), so the cap has something to cut.
  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back("k" + std::to_string(i));
  Json first512 = Json::array();
  for (int i = 0; i < 512; ++i) first512.push_back("k" + std::to_string(i));
  Json many_free = Json::object();
  for (int i = 0; i < 600; ++i) many_free["p" + std::to_string(i)] = Json::array({i, i});
  // JSON text has no way to write NaN, so this value is built in code instead of parsed.
  Json nan_free = Json::object();
  nan_free["a"] = Json::array({std::numeric_limits<double>::quiet_NaN(), 1.0});

  struct Row {
    const char* what;
    Json patch;
    Json changes;  // members of the result that differ from start
  };
  const std::vector<Row> rows = {
      {"not an object", Json::array({1, 2}), Json::object()},
      {"text patch", "size", Json::object()},
      {"empty object", Json::object(), Json::object()},
      {"bad size, good sort, hidden replaced", parse(R"({"size": "XL", "sortMode": "name", "hidden": ["10.0.0.1:1"]})"),
       parse(R"({"sortMode": "name", "hidden": ["10.0.0.1:1"]})")},
      {"every size", parse(R"({"size": "a"})"), parse(R"({"size": "a"})")},
      {"size not text", parse(R"({"size": 1})"), Json::object()},
      {"unknown sort", parse(R"({"sortMode": "random"})"), Json::object()},
      {"sort free", parse(R"({"sortMode": "free"})"), parse(R"({"sortMode": "free"})")},
      {"sort problems first", parse(R"({"sortMode": "problems"})"), parse(R"({"sortMode": "problems"})")},
      {"type all", parse(R"({"type": "all"})"), parse(R"({"type": []})")},
      {"type one text", parse(R"({"type": "batt"})"), parse(R"({"type": ["batt"]})")},
      {"type list filtered", parse(R"({"type": ["mic", "x", 3]})"), parse(R"({"type": ["mic"]})")},
      {"type other text", parse(R"({"type": "x"})"), Json::object()},
      {"type number", parse(R"({"type": 7})"), Json::object()},
      {"order keys checked", Json{{"order", Json::array({"a.b:1", "<x>", "", long_key, 5, "ok_*-"})}},
       parse(R"({"order": ["a.b:1", "ok_*-"]})")},
      {"order not a list", parse(R"({"order": "a"})"), Json::object()},
      {"order capped at 512", Json{{"order", many}}, Json{{"order", first512}}},
      {"free entries checked",
       parse(R"({"free": {"a": [40, 20.5], "b": [0, 0], "<c>": [1, 1], "d": [-1, 1], "e": ["1", 2],
                          "f": [1], "g": [true, 1], "h": [1, 100001], "i": [100000, 3]}})"),
       parse(R"({"free": {"a": [40, 20.5], "b": [0, 0], "i": [100000, 3]}})")},
      {"free NaN", Json{{"free", nan_free}}, parse(R"({"free": {}})")},
      {"free text", parse(R"({"free": "x"})"), Json::object()},
      {"free last 512 entries", Json{{"free", many_free}},
       Json{{"free",
             [] {
               Json f = Json::object();
               // Free positions keep the last 512 entries, so the first 600 - 512 = 88 go and p88
               // is the first one left. The order list above keeps its first 512 instead.
               for (int i = 88; i < 600; ++i) f["p" + std::to_string(i)] = Json::array({i, i});
               return f;
             }()}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Rows must not build on each other: without the reset, a member changed by one row could leak
    // into the next.
    reset_host_prefs_for_tests();
    update_view(start);
    Json want = start;
    // Changes replace whole members and are not merged into them, so an expected "free" lists all
    // the positions that should remain.
    for (auto it = row.changes.begin(); it != row.changes.end(); ++it) want[it.key()] = it.value();
    Json got = update_view(row.patch);
    EXPECT_EQ(got, want);
    EXPECT_EQ(view_copy(), want);
    // Saved whole, and it reads back the same.
    auto saved = settings::load("view.json");
    // ASSERT stops the test here, because the next line dereferences the value.
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, want);
  }
}

TEST_F(HostPrefs, ViewLoadMergesFileOverDefaults) {
  // Loading is looser than patching: the unknown member is dropped, but "order" keeps its text
  // value, which update_view would have refused.
  settings::save("view.json", parse(R"({"size": "s", "bogus": 1, "order": "unchecked"})"));
  load_view();
  EXPECT_EQ(view_copy(), parse(R"({"hidden": [], "order": "unchecked", "size": "s", "sortMode": "custom",
                                   "type": [], "free": {}})"));
  fs::remove(dir_ / "view.json");
  load_view();
  // With the file gone, the size is "m" again and not the "s" still in memory, so a load starts
  // from the defaults.
  EXPECT_EQ(view_copy()["size"], "m");
}

// The third text has the right length of seven but no "#", and the fourth fails on its last
// character, since g is not a hexadecimal digit.
TEST_F(HostPrefs, AccentCheck) {
  EXPECT_EQ(_accent_ok("#A1B2C3"), "#a1b2c3");
  EXPECT_EQ(_accent_ok("#abc"), "");
  EXPECT_EQ(_accent_ok("a1b2c3d"), "");
  EXPECT_EQ(_accent_ok("#a1b2cg"), "");
  EXPECT_EQ(_accent_ok(""), "");
}

// Covers both fallbacks first, then shows that a stored name wins over the demo one. Saving the
// accent alone must leave the name in place.
TEST_F(HostPrefs, HostLabelFallsBackByMode) {
  EXPECT_EQ(host_label(), computer_host_name());
  backends::set_demo(true);
  EXPECT_EQ(host_label(), "Host Name");
  save_host_label(std::string("  FOH rack  "), std::nullopt);
  EXPECT_EQ(host_label(), "FOH rack");
  save_host_label(std::nullopt, std::string("#A1B2C3"));
  // Clears the memory so that the two values below can come only from the file.
  reset_host_prefs_for_tests();
  load_host_label();
  EXPECT_EQ(stored_host_name(), "FOH rack");
  EXPECT_EQ(host_accent(), "#a1b2c3");
  // Cut to 40 bytes, never inside a UTF-8 sequence.
  std::string name(39, 'x');
  // The accented letter takes two bytes, at positions 40 and 41. A plain cut at 40 would keep half
  // of it, so the whole letter goes and 39 bytes remain.
  name += "\xc3\xa9yz";
  EXPECT_EQ(clean_host_name(name), std::string(39, 'x'));
}

// Outer spaces and letter case do not matter, but one extra character, such as the "!", makes the
// text an ordinary name.
TEST_F(HostPrefs, UnlockPhrases) {
  EXPECT_EQ(label_phrase("  Tessarine AMBER "), LabelPhrase::pick_accent);
  EXPECT_EQ(label_phrase("plain grey again"), LabelPhrase::clear_accent);
  EXPECT_EQ(label_phrase("tessarine amber!"), LabelPhrase::name);
}

TEST_F(HostPrefs, StartupPromptAndPayload) {
  // Nothing to reload: not pending.
  prepare_startup_prompt();
  Json p = _startup_payload(false);
  EXPECT_EQ(p["pending"], false);
  EXPECT_EQ(p["name"], "Untitled show");
  EXPECT_TRUE(p["when"].is_null());

  fs::create_directories(dir_ / "shows");
  std::ofstream(dir_ / "shows" / "Autosave.tsq") << "{}";
  struct tm tm {};
  // tm_mon counts from 0, so 11 is December. tm_isdst = -1 lets mktime work out daylight saving,
  // which keeps the local hour at 21 in any time zone.
  tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 5, tm.tm_hour = 21, tm.tm_min = 5, tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "shows" / "Autosave.tsq").c_str(), times, 0), 0);
  // The summary takes precedence over the files: its autosave_ts is null, so "when" stays null
  // although Autosave.tsq has a time. The name is the last part of the path.
  set_show_summary([] {
    return Json{{"file", "/shows/Gala.tsq"}, {"dirty", true},         {"scenes", 3}, {"labels", 7},
                {"autosave", "x"},           {"autosave_ts", nullptr}};
  });
  prepare_startup_prompt();
  // Consuming returns the pending state as it was and clears it afterwards, so this call still
  // says true and the next one false.
  p = _startup_payload(true);
  EXPECT_EQ(p, parse(R"({"pending": true, "enabled": true, "name": "Gala.tsq", "scenes": 3, "labels": 7,
                         "dirty": true, "when": null})"));
  EXPECT_EQ(_startup_payload(false)["pending"], false);  // consumed

  set_show_summary(nullptr);  // the files themselves: the autosave alone makes it pending
  // Pending was used up above, so the decision has to be made again before the payload is read.
  prepare_startup_prompt();
  p = _startup_payload(false);
  EXPECT_EQ(p["pending"], true);
  EXPECT_EQ(p["when"], "9:05 PM, Dec 05");

  // The autosave is still there, so the switched-off setting alone keeps the prompt from being
  // pending.
  save_startup(false);
  prepare_startup_prompt();
  EXPECT_EQ(_startup_payload(false)["pending"], false);
  reset_host_prefs_for_tests();
  EXPECT_FALSE(load_startup());  // read back from startup.json
}

// The two hours where a 12-hour clock goes wrong most easily: hour 0 must read 12 AM and hour 12
// must read 12 PM, not 0.
TEST_F(HostPrefs, StartupTimeText) {
  struct tm tm {};
  tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 15, tm.tm_hour = 0, tm.tm_min = 7, tm.tm_isdst = -1;
  EXPECT_EQ(startup_time_text(static_cast<double>(mktime(&tm))), "12:07 AM, Jan 15");
  tm.tm_hour = 12;
  EXPECT_EQ(startup_time_text(static_cast<double>(mktime(&tm))), "12:07 PM, Jan 15");
}

// The preference is on when there is no file. A file that cannot be parsed also gives on, even
// though memory held false just before, so a load does not keep the earlier value.
TEST_F(HostPrefs, UpdatePrefRoundTrip) {
  load_update_pref();
  EXPECT_TRUE(update_pref());
  save_update_pref(false);
  reset_host_prefs_for_tests();
  load_update_pref();
  EXPECT_FALSE(update_pref());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load reads it.
  std::ofstream(dir_ / "update.json") << "not json";
  load_update_pref();
  EXPECT_TRUE(update_pref());
}

}  // namespace
}  // namespace tess::show
