/*
 * Exercises saving, opening, autosaving and discarding shows against real files in a temporary
 * folder. The stores are process-wide, so the fixture plays a host restart by pointing the data
 * folder at a directory, clearing what is held in memory, undoing an interrupted change and
 * loading from disk, in that order. Most checks compare a complete export taken before an
 * operation with one taken after it, which shows both that a show travels whole and that a refused
 * or failed open changes nothing. Two threads beside a series of opens check the locking, and a
 * fake dialog runner drives the route replies.
 */
#include "show/show_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/modules.h"
#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/json_text.h"
#include "host/file_dialog.h"
#include "http/crypto.h"
#include "monitor/thresholds.h"
#include "monitor/walk_recorder.h"
#include "rf/backups.h"
#include "rf/location.h"
#include "rf/plan_store.h"
#include "show/annotations.h"
#include "show/blob_table.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/monitor_lock.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "show/show_data_lock.h"
#include "show/show_routes.h"
#include "show/show_undo.h"
#include "show/test_files.h"
#include "show/test_jpeg.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;
using testing::jpeg;
using testing::read_all;
using testing::write_all;

// Two data folders (two hosts) under one temporary root; the test starts on host A.
class ShowFiles : public ::testing::Test {
 protected:
  // A function-local static runs its initializer once per process, so the part list is installed
  // before the first fixture test and shared by the later ones. A test that changes the list must
  // put it back, as AnAddedMemberTravelsWithTheShow does.
  void SetUp() override {
    // The members come from the modules that own them, as in the program.
    static const bool installed = [] {
      // The route table is here only because compose needs one to build the modules; it goes away
      // with the lambda, while the installed parts stay.
      http::RouteTable routes;
      app::install_show_parts(app::compose(routes));
      return true;
    }();
    (void)installed;
    // The process id and the test name keep test processes running side by side, and tests within
    // one process, out of each other's folders.
    root_ = fs::temp_directory_path() / ("tess_showfile_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would otherwise supply old data to
    // the first load.
    fs::remove_all(root_);
    use_host("a");
  }
  void TearDown() override {
    // The runner installed by the route test captures that test's local variables by reference, so
    // it must not outlive the test body.
    host::set_dialog_runner_for_tests(nullptr);
    reset_monitor_lock_for_tests();
    // Replaced sets are deleted on threads of their own, which may still be at it.
    std::error_code ec;
    // Up to 100 attempts with 10 ms between failed ones, so about one second of waiting at most.
    // The error_code overload keeps a failed removal from throwing, and a folder that still
    // remains does not fail the test.
    for (int i = 0; i < 100 && fs::exists(root_); ++i) {
      fs::remove_all(root_, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A fresh process on that host's data folder: nothing held in memory.
  void use_host(const std::string& name) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    // The data folder is switched first, because the recovery and the loaders further down read
    // from whichever folder is set at that moment.
    core::set_data_dir(dir);
    // Every reset comes before the first load. A store cleared after its load would look empty
    // although its file has content, and a store not cleared would carry the other host's values
    // over.
    backends::reset_for_tests();
    reset_change_state_for_tests();
    reset_frame_cache_for_tests();
    reset_host_prefs_for_tests();
    reset_chat_for_tests();
    reset_scenes_for_tests();
    reset_show_file_for_tests();
    monitor::reset_thresholds_for_tests();
    rf::reset_location_for_tests();
    rf::reset_backups_for_tests();
    rf::reset_plan_store_for_tests();
    reset_monitor_lock_for_tests();
    // Recovery has to run before the loaders: it puts back files that an interrupted change had
    // replaced, and a loader running earlier would take the half-changed ones into memory.
    recover_show_change();
    // Brings back the record of the current show file, which the tests expect to survive a restart
    // on the same host.
    _recall_file();
    monitor::load_thresholds();
    rf::load_location();
    rf::load_backups();
    rf::load_plan();
    rf::load_scan();
    load_view();
    load_chat();
    load_current_scene();
    load_monitor_lock();
  }
  fs::path data() const { return core::data_dir(); }
  // Lies beside the data folders of the hosts, so a file saved on host a can be opened on host b.
  fs::path shows() const { return root_ / "shows"; }

  // A show with every member set, including a card photo that is also in two scenes.
  void fill_show() {
    // The second label carries a non-ASCII letter, which gives the check for pure ASCII output in
    // the save test something to catch.
    save_labels(Json{{"10.0.0.5:1", "Hamlet"}, {"10.0.0.5:2", "Ophelia \u00e9"}, {"10.0.0.6:1", "IEM Hamlet"}});
    save_colors(Json{{"10.0.0.5:1", "#ff8800"}, {"10.0.0.5:2", "red"}});
    save_groups(Json{{"10.0.0.5:1", "Band A"}});
    save_consolech(Json{{"10.0.0.5:1", 12}, {"10.0.0.5:2", 999}});
    save_iemlinks(Json{{"10.0.0.6:1", "10.0.0.5:1"}});
    monitor::apply_thresholds_clamped(Json{{"rf", 30}, {"clip", 90}, {"batt", 3}, {"backup_dbm", -70}});
    monitor::save_thresholds();
    rf::import_location(Json{{"zip", "10001"}, {"lat", 40.75}, {"lon", -73.99}, {"hd", true}});
    rf::import_backups(Json::parse(R"([{"mhz": 512.125}, {"mhz": 530.5}])"));
    set_plan();
    // The patches are written straight to their file; the export carries them as the member
    // "patches".
    write_all(data() / "dante.json", R"({"10.0.0.5:1": {"device": "tone", "channel": 1}})");
    write_all(photo_path("10_0_0_5_1"), jpeg(640, 480, {"tsq-frame:0.25,0.1,0.5,0.5"}));
    write_all(photo_path("10_0_0_5_2"), jpeg(320, 240));
    ASSERT_TRUE(chat_add("Stage", "places please", true, "127.0.0.1"));
    update_view(Json{{"size", "l"},
                     {"sortMode", "name"},
                     {"hidden", Json::array({"10.0.0.6:1"})},
                     {"free", {{"10.0.0.5:1", {40, 20.5}}}}});
    // The snapshots must come after the photos are on disk, because the scenes have to hold copies
    // of them for the shared-blob checks.
    ASSERT_TRUE(save_snapshot("Act 1"));
    ASSERT_TRUE(save_snapshot("Act 2"));
    _set_current("Act 2", 2);
    fs::create_directories(monitor::walk_dir());
    // A small walk recording of three lines: a header naming the channel, one sample, and one
    // marker. It must exist before walk_attach is asked to add it to the show.
    write_all(monitor::walk_dir() / "walk-20261220-190000.jsonl",
              R"({"walk":1,"id":"walk-20261220-190000","started":1766257200,"channels":[{"key":"10.0.0.5:1"}]})"
              "\n"
              R"({"t":0.1,"s":[[80,-40,4,50,1,"AX",0]]})"
              "\n"
              R"({"t":0.2,"m":"balcony","by":"host"})"
              "\n");
    ASSERT_EQ(monitor::walk_attach("walk-20261220-190000", true).code, 200);
    ASSERT_EQ(set_monitor_lock(true, "2468"), LockResult::ok);
  }

  // Builds a plan with one retuned channel and one backup frequency, and a scan of two points. It
  // is separate from fill_show so that the plan tests can use it without the other members.
  static void set_plan() {
    rf::WholePlan p;
    p.channels.push_back({"10.0.0.5:1", "Hamlet", "ULXD4", "Shure/ULXD G50", 500100000, 500400000,
                          rf::PlanAction::retune, rf::RULE_SPACING,
                          "current frequency is too close to another carrier"});
    p.backups.push_back({"Shure/ULXD G50", {490100000}});
    // The plan is stored in its JSON form, the same form the export gives back, so tests can
    // compare the two directly.
    rf::set_current_plan(rf::plan_json(p, "plan", Json{{"keep", true}}));
    // The scan text gives frequencies in kHz: 470025 is 470.025 MHz, which the plan test later
    // looks up as 470025000 Hz and finds at -71.5.
    rf::ScanReader scan;
    scan.feed("470000,-90\n470025,-71.5\n");
    rf::set_imported_scan(scan.finish());
  }

  // The show as this host holds it, without the time of writing.
  Json live() {
    // Two exports of the same show differ in "saved", the time of writing, so it has to go before
    // they can be compared for equality.
    Json s = export_show();
    s.erase("saved");
    return s;
  }

  // Writes the document directly instead of through save_show_to, so the current file and the
  // unsaved flag stay untouched and the document may hold content an export would not produce.
  void write_show_file(const fs::path& p, const Json& doc) { write_all(p, to_json_text(doc)); }

  fs::path root_;
};

// The full round trip: fill host a, save, open on the empty host b, then restart host b. The last
// step shows that the open reached the disk and not just the memory of the running process.
TEST_F(ShowFiles, SaveOnOneHostOpenOnAnotherBringsBackEveryMember) {
  fill_show();
  // Taken before the save, so it is the reference for what host b must hold both after the open
  // and after its restart.
  const Json before = live();
  const std::string path = (shows() / "Hamlet.tsq").string();
  ASSERT_TRUE(save_show_to(path));
  EXPECT_FALSE(DIRTY.load());
  EXPECT_EQ(current_file(), path);

  const std::string text = read_all(path);
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "written as ASCII with escapes";
  const Json file = Json::parse(text);
  std::vector<std::string> order;
  for (const auto& m : file.items()) order.push_back(m.key());
  // The order of members is part of the format, so the list is compared as a sequence and not as a
  // set. It relies on Json keeping insertion order, and a new built-in member has to be added here
  // at its place.
  EXPECT_EQ(order, (std::vector<std::string>{"tsq",      "app",     "version",       "saved",       "labels",
                                             "colors",   "groups",  "consolech",     "iemlinks",    "thresholds",
                                             "location", "backups", "plan",          "scan",        "patches",
                                             "photos",   "chat",    "view",          "scenes",      "walktests",
                                             "blobs",    "format",  "current_scene", "monitor_lock"}));
  // The card photo and its two scene copies are one blob under its SHA-1.
  const std::string ref = file["photos"]["10_0_0_5_1"];
  EXPECT_EQ(ref, http::hex(http::sha1(jpeg(640, 480, {"tsq-frame:0.25,0.1,0.5,0.5"}))));
  // fill_show wrote two different pictures. The copies in the two scenes have the same bytes as
  // the card photos, so they add references but no further blobs.
  EXPECT_EQ(file["blobs"].size(), 2u);
  int uses = 0;
  // The empty default makes a scene without this photo count as 0 instead of throwing.
  for (const Json& scene : file["scenes"]) uses += scene["photos"].value("10_0_0_5_1", "") == ref;
  EXPECT_EQ(uses, 2);

  use_host("b");
  // Shows that host b starts blank, so whatever it holds afterwards came from the file.
  ASSERT_EQ(live()["labels"], Json::object());
  OpenResult opened = open_show(path);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.note, "");
  EXPECT_EQ(live(), before);
  EXPECT_EQ(read_all(photo_path("10_0_0_5_1")), jpeg(640, 480, {"tsq-frame:0.25,0.1,0.5,0.5"}));
  EXPECT_EQ(current_scene()["name"], "Act 2");
  EXPECT_TRUE(monitor_lock_on());
  EXPECT_EQ(set_monitor_lock(false, "1357"), LockResult::wrong_pin) << "the PIN travels with the show";
  EXPECT_FALSE(DIRTY.load());
  EXPECT_EQ(current_file(), path);

  // The next start of host B restores the same show and the same file record.
  use_host("b");
  EXPECT_EQ(live(), before);
  EXPECT_EQ(current_file(), path);
  EXPECT_FALSE(fs::exists(data() / UNDO_DIR));
}

// A member a module adds is written after the known ones of its half, travels with the
// show, is no "newer version" member, and a new show resets it.
TEST_F(ShowFiles, AnAddedMemberTravelsWithTheShow) {
  // Keeps the installed list alive for the restore. The guard's destructor puts it back even when
  // an ASSERT leaves the test early; without it, later tests would export the extra member as
  // well.
  const auto installed = show_parts();
  struct Restore {
    std::shared_ptr<const ShowPartList> parts;
    ~Restore() { set_show_parts(*parts); }
  } restore{installed};
  // Being static, it can be used in the part's lambdas without a capture. It also keeps its value
  // between repeated runs of the test, hence the assignment on the next line.
  static Json stored;
  stored = Json{{"cue", 7}};
  ShowPartList parts = *installed;
  ShowPart extra;
  extra.member = "cues";
  extra.export_value = [](const auto&) { return stored; };
  // The value arrives as a pointer that may be null, and this part stores JSON null in that case.
  // The returned 1 is the count that shows up under "applied" further down.
  extra.import_value = [](const Json* v, const ShowImport&) {
    stored = v ? *v : Json(nullptr);
    return Json(1);
  };
  extra.reset = [] { stored = Json::object(); };
  parts.insert(parts.begin(), std::move(extra));  // registration order is no file order
  set_show_parts(std::move(parts));

  const std::string path = (shows() / "Cues.tsq").string();
  ASSERT_TRUE(save_show_to(path));
  const Json file = Json::parse(read_all(path));
  std::vector<std::string> order;
  for (const auto& m : file.items()) order.push_back(m.key());
  // Gives a member's position in the file. A member that is missing gives the length of the list.
  const auto at = [&](const char* k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
  EXPECT_EQ(at("cues"), at("walktests") + 1);
  EXPECT_EQ(at("blobs"), at("cues") + 1);
  // Clears the value after the save, so the check below can pass only if the open brought it back.
  stored = Json();
  OpenResult opened = open_show(path);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.note, "");
  EXPECT_EQ(stored, Json({{"cue", 7}}));
  // Applies the already parsed document without going through a file, to reach the counts that
  // open_show does not hand out.
  EXPECT_EQ(import_show(file)["applied"]["cues"], 1);
  ASSERT_TRUE(new_show());
  EXPECT_EQ(stored, Json::object());
}

// Each case is a complete file with one thing wrong, opened over a filled show. After each one,
// the export and the current file must be exactly as before.
TEST_F(ShowFiles, RefusedFilesLeaveTheLiveShowAsItWas) {
  fill_show();
  ASSERT_TRUE(save_show_to((shows() / "Good.tsq").string()));
  const std::string good = read_all(shows() / "Good.tsq");
  const Json good_doc = Json::parse(good);
  const Json before = live();

  Json not_jpeg = good_doc;
  // Valid base64 of bytes that begin like a PNG, so decoding succeeds and the picture check has to
  // refuse it. fill_show does not use the key ending in 5_9, so a reason naming it must come from
  // this file.
  not_jpeg["photos"]["10_0_0_5_9"] = http::base64("\x89PNG\r\n\x1a\n not a jpeg");
  Json bad_base64 = good_doc;
  bad_base64["photos"]["10_0_0_5_9"] = "@@@@";
  Json scene_not_jpeg = good_doc;
  scene_not_jpeg["scenes"][0]["photos"]["x"] = http::base64("GIF89a");
  Json many_scenes = good_doc;
  many_scenes["scenes"] = Json::array();
  // Ten times the limit of 1000; the reason has to report the number found as well as the limit.
  for (int i = 0; i < 10000; ++i) many_scenes["scenes"].push_back(Json{{"name", "S" + std::to_string(i)}});
  Json no_marker = good_doc;
  no_marker.erase("tsq");
  Json zero_marker = good_doc;
  zero_marker["tsq"] = 0;
  // Flat and valid JSON that is neither deep nor long in any one text, so only the limit of 20000
  // members per object can stop its 30000 labels.
  std::string wide = R"({"tsq": 1, "labels": {)";
  for (int i = 0; i < 30000; ++i) wide += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": \"x\"";
  wide += "}}";
  // Finds the first blob's base64 in the saved text and cuts at its middle, so the file ends
  // inside an open string.
  const std::string first_blob = good_doc["blobs"].begin().value().get<std::string>();
  const size_t in_photo = good.find(first_blob) + first_blob.size() / 2;

  struct Case {
    const char* what;
    std::string bytes;
    const char* why;  // the reason beside the exact refusal text
  };
  // An empty reason stands for a file that is readable JSON but not marked as a show. "byte 2"
  // comes from the text "tsq=1": the parser takes the t as the start of "true" and fails on the s,
  // the second byte counted from 1. The 20 MB texts exceed the limit of 8 MB, which is 8388608
  // bytes.
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"cut short inside a photo", good.substr(0, in_photo), "the file is cut short"},
      {"not JSON", "tsq=1\nlabels=Hamlet\n", "not JSON at byte 2"},
      {"nested 10,000 deep", R"({"tsq": 1, "view": )" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "nested deeper than 32 levels"},
      {"30,000 labels in one object", wide, "an object with more than 20000 members"},
      {"a photo that is not a JPEG", to_json_text(not_jpeg), "the photo of 10_0_0_5_9 is not a JPEG picture"},
      {"a photo that is not base64", to_json_text(bad_base64), "the photo of 10_0_0_5_9 is not a JPEG picture"},
      {"a scene photo that is not a JPEG", to_json_text(scene_not_jpeg),
       "a photo of scene Act 1 is not a JPEG picture"},
      {"10,000 scenes", to_json_text(many_scenes), "too many scenes (10000; at most 1000)"},
      {"no marker", to_json_text(no_marker), ""},
      {"marker 0", to_json_text(zero_marker), ""},
      {"a JSON array", "[1, 2]", ""},
      {"a number beyond any double", R"({"tsq": 1, "chat": [{"text": 1e966662}]})", "a number out of range"},
      {"a 20 MB text", R"({"tsq": 1, "chat": [{"text": ")" + std::string(20'000'000, 'x') + R"("}]})",
       "a text longer than 8 MB"},
      {"a 20 MB key", R"({"tsq": 1, "labels": {")" + std::string(20'000'000, '\\') + R"(": "x"}})",
       "a text longer than 8 MB"},
  };
  // The cases run one after another on the same live show, so damage done by one would also show
  // up in those that follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = root_ / "bad.tsq";
    write_all(p, c.bytes);
    OpenResult r = open_show(p.string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "not a Tessarine show file");
    EXPECT_EQ(r.why, c.why);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(current_file(), (shows() / "Good.tsq").string());
  }
  // Photos are first written beside the live ones under names with this prefix. A refused file
  // must leave no such entry behind; rfind at position 0 tests whether the name starts with the
  // prefix.
  for (const auto& e : fs::directory_iterator(data()))
    EXPECT_EQ(e.path().filename().string().rfind(STAGE_PREFIX, 0), std::string::npos) << e.path();
}

TEST_F(ShowFiles, AFileOver256MBIsRefusedBeforeItIsRead) {
  const fs::path p = root_ / "huge.tsq";
  { std::ofstream(p) << ""; }
  // 500,000,000 bytes divided by 1,048,576 is 476.8, which the message cuts to 476 MB. The file
  // has to exist before it can be resized, hence the empty stream above.
  fs::resize_file(p, 500ull * 1000 * 1000);  // sparse: nothing is written to disk
  OpenResult r = open_show(p.string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "not a Tessarine show file");
  EXPECT_EQ(r.why, "the file is too large (476 MB; at most 256 MB)");
}

// The counterpart to the refusals: here the file as a whole is accepted, and single values that do
// not fit are dropped, converted or renumbered.
TEST_F(ShowFiles, OddButReadableFilesOpenWithWhatTheyHold) {
  const std::string face = jpeg(64, 64);
  // The large photo is 3,000,001 bytes, one over the limit, and no JPEG either; since the file
  // still opens, size leads to a skip and not to a refusal. Of the backups only 512.12345 remains,
  // rounded to 512.123. The unknown member and format 3, above the current 2, produce the note.
  Json doc = {{"tsq", 1},
              {"labels", {{"../../x", "Path key"}, {"10.0.0.5:1", 5}}},
              {"colors",
               {{"a:1", "url(//127.0.0.9)"},
                {"a:2", "#ff8800"},
                {"a:3", "red"},
                {"a:4", "red;x:y"},
                {"a:5", 7},
                {"a:6", "#12345g"}}},
              {"photos", {{"../../x", http::base64(face)}, {"10.0.0.5:1", http::base64(std::string(3000001, 'x'))}}},
              {"backups", Json::parse(R"([{"mhz": 469.9}, {"mhz": 610}, {"mhz": 512.12345}, {"mhz": "x"}])")},
              {"chat", Json::array()},
              {"scenes", Json::array()},
              {"hologram", {{"beam", 1}}},
              {"format", 3}};
  // Far more messages than the chat keeps. The checks below expect exactly CHAT_MAX of them with
  // m99999 at the end, so the oldest are the ones dropped.
  for (int i = 0; i < 100000; ++i) doc["chat"].push_back(Json{{"from", "p"}, {"text", "m" + std::to_string(i)}});
  // In turn: negative, a floating-point number, a text, the largest unsigned 64-bit value, and a
  // usable number. Only the last may keep its number; the scene names repeat the raw JSON so that
  // each can be found again.
  const char* numbers[] = {"-5", "1e30", "\"7\"", "18446744073709551615", "4"};
  for (const char* n : numbers)
    doc["scenes"].push_back(Json{{"name", std::string("S ") + n}, {"meta", {{"n", Json::parse(n)}}}});
  // A scene with a path for a name and no number at all; it must get a folder inside the scene
  // folder.
  doc["scenes"].push_back(Json{{"name", "../../y"}, {"meta", Json::object()}});
  const fs::path p = root_ / "odd.tsq";
  write_all(p, to_json_text(doc));

  OpenResult r = open_show(p.string());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.note, "made by a newer version: left out hologram (photo layout 3)");
  // A key that is a path names a file inside the photo folder, never outside it.
  EXPECT_EQ(read_all(photos_dir() / "______x.jpg"), face);
  // The place where the file would land if the key were followed as a path from the photo folder.
  EXPECT_FALSE(fs::exists(root_ / "x.jpg"));
  EXPECT_FALSE(fs::exists(photo_path("10_0_0_5_1"))) << "over 3,000,000 bytes: skipped";
  EXPECT_EQ(load_labels(), (Json{{"../../x", "Path key"}, {"10.0.0.5:1", "5"}}));
  // Colours pass the check POST /color makes: nothing a stylesheet could fetch.
  EXPECT_EQ(load_colors(), (Json{{"a:2", "#ff8800"}, {"a:3", "red"}}));
  EXPECT_EQ(rf::export_backups(), Json::parse(R"([{"mhz": 512.123}])"));
  const Json chat = chat_messages();
  ASSERT_EQ(chat.size(), CHAT_MAX);
  EXPECT_EQ(chat.back()["text"], "m99999");
  // Only the whole number in range keeps its number; the others are numbered after it.
  const Json index = list_snapshots();
  EXPECT_EQ(index["S 4"]["n"], 4);
  for (const char* name : {"S -5", "S 1e30", "S \"7\"", "S 18446744073709551615"}) {
    // _scene_name gives the form under which the store lists a name, so the lookup works even
    // where that differs from the text in the file.
    ASSERT_TRUE(index.contains(_scene_name(name))) << name;
    EXPECT_GE(index[_scene_name(name)]["n"].get<long long>(), 1) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "y"));
  EXPECT_TRUE(fs::is_directory(scene_root() / index[_scene_name("../../y")]["slug"].get<std::string>()));
}

// A file with only the marker and one inline photo. Missing members are treated in two ways:
// labels and scenes keep what the host has, while links and the plan are cleared because they
// would belong to the replaced show.
TEST_F(ShowFiles, OlderFilesWithInlinePhotosAndMissingMembers) {
  save_labels(Json{{"10.0.0.9:1", "Kept"}});
  save_iemlinks(Json{{"10.0.0.9:2", "10.0.0.9:1"}});
  set_plan();
  ASSERT_TRUE(save_snapshot("Kept scene"));
  const std::string face = jpeg(32, 48);
  // The photo sits under the raw card key and holds base64 itself instead of a reference into
  // "blobs". The import must turn the key into 10_0_0_9_1.
  write_show_file(root_ / "old.tsq", Json{{"tsq", 1}, {"photos", {{"10.0.0.9:1", http::base64(face)}}}});
  OpenResult r = open_show((root_ / "old.tsq").string());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_all(photo_path("10_0_0_9_1")), face);
  EXPECT_EQ(load_labels(), (Json{{"10.0.0.9:1", "Kept"}})) << "no labels member: the host's stay";
  EXPECT_EQ(load_iemlinks(), Json::object()) << "no iemlinks member: every link goes";
  EXPECT_TRUE(list_snapshots().contains("Kept scene")) << "no scenes member: the host's stay";
  EXPECT_TRUE(rf::current_plan().is_null()) << "no plan member: the replaced show's plan goes";
}

TEST_F(ShowFiles, ThePlanAndTheScanTravelWithTheShowAndBadOnesAreLeftOut) {
  set_plan();
  const Json plan = rf::current_plan(), scan = rf::export_scan();
  ASSERT_FALSE(plan.is_null());
  ASSERT_FALSE(scan.is_null());
  EXPECT_EQ(scan["unit"], "kHz");
  const std::string path = (shows() / "Plan.tsq").string();
  ASSERT_TRUE(save_show_to(path));
  // Clears both stores first, so the comparison after the open cannot pass on values left in
  // memory.
  ASSERT_TRUE(new_show());
  EXPECT_TRUE(rf::current_plan().is_null());
  EXPECT_TRUE(rf::export_scan().is_null());
  ASSERT_TRUE(open_show(path).ok);
  EXPECT_EQ(rf::current_plan(), plan);
  EXPECT_EQ(rf::export_scan(), scan);
  // The next start reads them back from their own files.
  rf::reset_plan_store_for_tests();
  // The store was just reset, so these loads can take the values only from the files the open
  // wrote.
  rf::load_plan();
  rf::load_scan();
  EXPECT_EQ(rf::current_plan(), plan);
  EXPECT_EQ(rf::export_scan(), scan);
  ASSERT_TRUE(rf::imported_scan().has_value());
  EXPECT_DOUBLE_EQ(*rf::imported_scan()->level_at(470025000), -71.5);

  Json doc = Json::parse(read_all(path));
  // One wrong type in the plan and one in the scan. The file still opens, but each damaged member
  // is dropped whole, and the plan and scan that were live before do not stay in its place.
  doc["plan"]["channels"][0]["planned_mhz"] = "soon";
  doc["scan"]["pts"][0][0] = "low";
  write_show_file(root_ / "bad_plan.tsq", doc);
  OpenResult r = open_show((root_ / "bad_plan.tsq").string());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(rf::current_plan().is_null());
  EXPECT_TRUE(rf::export_scan().is_null());
}

TEST_F(ShowFiles, AFailureHalfWayPutsThePreviousShowBack) {
  fill_show();
  ASSERT_TRUE(save_show_to((shows() / "Old.tsq").string()));
  // Starts from an export, so the photo values are references into "blobs"; copying one to a new
  // key gives a valid extra photo without adding a picture.
  Json next = export_show();
  next["labels"] = Json{{"10.0.0.5:1", "Laertes"}};
  next["photos"]["10_0_0_7_1"] = next["photos"]["10_0_0_5_1"];
  write_show_file(root_ / "next.tsq", next);
  // The photos are replaced after the labels: a folder where a photo must go stops the open there.
  fs::create_directories(photo_path("10_0_0_7_1") / "in the way");
  // Taken after the obstacle is in place, so it describes the state that the rollback has to
  // reproduce.
  const Json blocked = live();

  OpenResult r = open_show((root_ / "next.tsq").string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("could not open the show, the previous one is kept: ", 0), 0u) << r.error;
  EXPECT_EQ(live(), blocked);
  // By the time the photo step fails, the labels have already been replaced with Laertes, so
  // finding Hamlet here shows that the journal put them back.
  EXPECT_EQ(load_labels()["10.0.0.5:1"], "Hamlet");
  EXPECT_EQ(current_file(), (shows() / "Old.tsq").string());
  EXPECT_FALSE(fs::exists(data() / UNDO_DIR));
}

// A process that dies between the first replaced file and the commit leaves the journal;
// the next start puts the previous show back.
TEST_F(ShowFiles, AChangeCutShortIsUndoneAtTheNextStart) {
  fill_show();
  const Json before = live();
  // The change runs in a child process so that it can end abruptly while the parent goes on to
  // inspect the files it left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The journal has to be open before the first file is replaced, as it keeps what is needed to
    // put back the listed files and folders.
    ShowUndo undo({"labels.json", "iemlinks.json", "photos"}, {scene_root().filename().string()});
    save_labels(Json{{"k", "New"}});
    save_iemlinks(Json::object());
    fs::remove(photo_path("10_0_0_5_1"));
    write_all(photo_path("10_0_0_7_7"), jpeg(8, 8));
    import_scenes(Json::array());
    ::_exit(3);  // no commit, no destructor: as if killed here
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The status 3 shows that the child got through every step; an exception or a signal would end
  // it differently.
  ASSERT_EQ(WEXITSTATUS(status), 3);
  ASSERT_TRUE(fs::exists(data() / UNDO_DIR / UNDO_MANIFEST));
  // The parent reads the child's labels from disk, which proves that the change really was half
  // done before recovery.
  ASSERT_EQ(load_labels(), (Json{{"k", "New"}}));
  // Plays the next start on the same folder; use_host calls recover_show_change before it loads
  // anything.
  use_host("a");
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(fs::exists(photo_path("10_0_0_7_7")));
  EXPECT_FALSE(fs::exists(data() / UNDO_DIR));
}

TEST_F(ShowFiles, AutosaveWritesOnlyAfterAChange) {
  EXPECT_TRUE(autosave()) << "the first pass after start always writes";
  EXPECT_FALSE(autosave()) << "nothing changed";
  ASSERT_TRUE(chat_add("Phone", "hello", false, "127.0.0.2"));
  EXPECT_TRUE(autosave()) << "a chat message alone is a change";
  EXPECT_FALSE(autosave());
  save_labels(Json{{"k", "v"}});
  // Set by hand so that the check after the autosave has a raised flag to find unchanged.
  DIRTY.store(true);
  const auto file = current_file();
  EXPECT_TRUE(autosave());
  EXPECT_TRUE(DIRTY.load()) << "the autosave never clears the unsaved flag";
  EXPECT_EQ(current_file(), file);
  EXPECT_EQ(Json::parse(read_all(autosave_path()))["labels"], (Json{{"k", "v"}}));
  EXPECT_EQ(autosave_path(), host::shows_dir() / "Autosave.tsq");
}

// While shows are being opened, an autosave (under the store lock) and a status read (under
// the show-data lock) each see one of them whole, never half of each.
TEST_F(ShowFiles, WhatOthersSeeDuringOpensIsOneWholeShow) {
  // Shows A and B use the same 16 card keys, and both labels and photos carry the show's letter,
  // so a mixture of the two can be recognised.
  for (const char* tag : {"A", "B"}) {
    Json labels = Json::object(), photos = Json::object();
    for (int i = 0; i < 16; ++i) {
      labels["10.0.0." + std::to_string(i) + ":1"] = std::string(tag) + std::to_string(i);
      photos["10_0_0_" + std::to_string(i) + "_1"] = http::base64(jpeg(8, 8, {std::string("who:") + tag}));
    }
    write_show_file(root_ / (std::string(tag) + ".tsq"), Json{{"tsq", 1}, {"labels", labels}, {"photos", photos}});
  }
  std::atomic<bool> stop{false};
  std::vector<std::string> seen;
  std::thread saver([&] {
    while (!stop.load()) {
      if (!autosave(true)) continue;
      const Json copy = Json::parse(read_all(autosave_path()));
      // Labels add an upper-case letter and photos a lower-case one. The set sorts upper case
      // first, so a whole show gives "Aa" or "Bb", while "Ab" or "ABab" would reveal a mixture. An
      // empty text is accepted because the threads may look before the first open is done.
      std::set<char> tags;
      for (const auto& [k, v] : copy["labels"].items()) tags.insert(v.get<std::string>()[0]);
      for (const auto& [k, v] : copy["blobs"].items()) {
        const std::string bytes = *base64_decode(v.get<std::string>());
        tags.insert(bytes.find("who:A") != std::string::npos ? 'a' : 'b');
      }
      seen.push_back(std::string(tags.begin(), tags.end()));
    }
  });
  std::vector<std::string> read;
  std::thread reader([&] {
    while (!stop.load()) {
      std::set<char> tags;
      {
        // Held until the last photo file has been read. Released after the two maps, it would let
        // the next open replace the pictures between the label read and the photo reads.
        ReaderLock hold(SHOW_DATA_MUTEX);
        const Json labels = load_labels(), photos = photos_map();
        for (const auto& [k, v] : labels.items()) tags.insert(v.get<std::string>()[0]);
        for (const auto& [safe, stamp] : photos.items())
          tags.insert(read_all(photo_path(safe)).find("who:A") != std::string::npos ? 'a' : 'b');
      }
      read.push_back(std::string(tags.begin(), tags.end()));
    }
  });
  // Twenty opens alternating between the shows: even passes open A, odd ones B.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(open_show((root_ / (i % 2 ? "B.tsq" : "A.tsq")).string()).ok);
  stop.store(true);
  // Each vector is filled by its own thread alone, so the joins must come before the test looks at
  // them.
  saver.join();
  reader.join();
  ASSERT_FALSE(seen.empty());
  ASSERT_FALSE(read.empty());
  for (const std::string& tags : seen) EXPECT_TRUE(tags == "Aa" || tags == "Bb" || tags.empty()) << tags;
  for (const std::string& tags : read) EXPECT_TRUE(tags == "Aa" || tags == "Bb" || tags.empty()) << tags;
}

TEST_F(ShowFiles, NewShowKeepsTheDiscardedShowInTheSafetyCopy) {
  fill_show();
  ASSERT_TRUE(save_show_to((shows() / "Hamlet.tsq").string()));
  // Changed after the save, so this name exists only in the live show; the safety copy must
  // contain it although Hamlet.tsq does not.
  save_labels(Json{{"10.0.0.5:1", "Unsaved name"}});
  const Json before = live();
  const long long rev = STATIC_REV.load();
  ASSERT_TRUE(new_show());

  Json copy = Json::parse(read_all(autosave_path()));
  copy.erase("saved");
  EXPECT_EQ(copy, before);
  EXPECT_EQ(load_labels(), Json::object());
  EXPECT_EQ(photos_map(), Json::object());
  EXPECT_EQ(list_snapshots(), Json::object());
  EXPECT_EQ(chat_messages(), Json::array());
  EXPECT_EQ(rf::export_backups(), Json::array());
  EXPECT_EQ(read_all(data() / "dante.json"), "{}");
  const Json view = view_copy();
  // A new show resets the view only in part: the card size is kept, while sorting, hidden cards
  // and free positions return to their defaults.
  EXPECT_EQ(view["size"], "l") << "the card size stays";
  EXPECT_EQ(view["sortMode"], "custom");
  EXPECT_EQ(view["hidden"], Json::array());
  EXPECT_EQ(view["free"], Json::object());
  EXPECT_EQ(monitor::thresholds_json()["rf"], 30) << "thresholds stay";
  EXPECT_EQ(rf::location_zip(), "10001") << "the location stays";
  EXPECT_FALSE(DIRTY.load());
  EXPECT_FALSE(current_file());
  EXPECT_TRUE(current_scene()["name"].is_null());
  EXPECT_GT(STATIC_REV.load(), rev);
  // The blank show does not overwrite the safety copy until something changes.
  EXPECT_FALSE(autosave());
  EXPECT_EQ(Json::parse(read_all(autosave_path()))["labels"], before["labels"]);
}

TEST_F(ShowFiles, NewShowDiscardsNothingWhenTheSafetyCopyCannotBeWritten) {
  save_labels(Json{{"k", "v"}});
  // The final replace cannot put a file over a folder, so writing the copy fails and
  // new_show_checked has to stop before it clears anything.
  fs::create_directories(autosave_path());  // a folder where the copy must go
  NewResult r = new_show_checked();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("nothing was discarded"), std::string::npos);
  EXPECT_EQ(load_labels(), (Json{{"k", "v"}}));
}

TEST_F(ShowFiles, SaveNeedsTheShowExtension) {
  EXPECT_FALSE(save_show_to(""));
  EXPECT_FALSE(save_show_to((shows() / "Show1.txt").string()));
  // The extension is compared without regard to case. The temporary file is named after the full
  // path, so Show1.TSQ.tmp must be gone once the replace is done.
  EXPECT_TRUE(save_show_to((shows() / "Show1.TSQ").string()));
  EXPECT_FALSE(fs::exists(shows() / "Show1.TSQ.tmp"));
}

TEST_F(ShowFiles, SummaryCountsWhatTheStartUpPromptShows) {
  save_labels(Json{{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(save_snapshot("One"));
  Json s = show_summary();
  EXPECT_EQ(s["labels"], 2);
  EXPECT_EQ(s["scenes"], 1);
  EXPECT_TRUE(s["autosave"].is_null());
  EXPECT_TRUE(s["file"].is_null());
  // Forced, so that the copy exists whatever the autosave remembers; the summary gives its path
  // and time only once there is such a file.
  ASSERT_TRUE(autosave(true));
  s = show_summary();
  EXPECT_EQ(s["autosave"], autosave_path().string());
  EXPECT_TRUE(s["autosave_ts"].is_number());
}

// The routes with a stand-in for the dialog program: it answers with a path or cancels.
TEST_F(ShowFiles, RoutesAskTheDialogAndAnswerInTheirShapes) {
  // An empty optional stands for a cancelled dialog. The runner below reads this variable by
  // reference, so assigning to it sets the answer for the next dialog, and the size of "asked"
  // tells how many were shown.
  std::optional<std::string> answer;
  std::vector<std::vector<std::string>> asked;
  host::set_dialog_runner_for_tests([&](const std::vector<std::string>& argv) {
    asked.push_back(argv);
    return answer;
  });
  save_labels(Json{{"k", "v"}});
  EXPECT_EQ(show_save_reply(false), (Json{{"ok", 0}, {"cancelled", 1}}));
  EXPECT_EQ(asked.size(), 1u) << "no current file: the save dialog asks";

  // The answer has no extension; the reply must name Show1.tsq, so the route adds it before
  // saving.
  answer = (shows() / "Show1").string();
  const std::string saved = (shows() / "Show1.tsq").string();
  EXPECT_EQ(show_save_reply(false), (Json{{"ok", 1}, {"path", saved}, {"error", ""}}));
  EXPECT_EQ(show_save_reply(false), (Json{{"ok", 1}, {"path", saved}, {"error", ""}}));
  EXPECT_EQ(asked.size(), 2u) << "with a current file save asks nothing";
  answer = (root_ / "blocked" / "x.tsq").string();
  write_all(root_ / "blocked", "a file where a folder must be");
  // Passing true asks for a path even though a current file is set. The parent of the chosen path
  // is a plain file, so the write fails, and the reply must carry that as an error and not let it
  // escape.
  const Json failed = show_save_reply(true);
  EXPECT_EQ(failed["ok"], 0);
  EXPECT_TRUE(failed["path"].is_null());
  EXPECT_NE(failed["error"].get<std::string>(), "");

  answer = (root_ / "missing.tsq").string();
  // A file that cannot be read is reported differently from one that is refused: the error names
  // the file and "why" stays empty.
  const Json missing = show_open_reply();
  EXPECT_EQ(missing,
            (Json{{"ok", 0}, {"path", nullptr}, {"error", "could not read missing.tsq"}, {"why", ""}, {"note", ""}}));
  answer = saved;
  // Empties the live labels, so that the open has something visible to bring back.
  save_labels(Json::object());
  EXPECT_EQ(show_open_reply(), (Json{{"ok", 1}, {"path", saved}, {"error", ""}, {"why", ""}, {"note", ""}}));
  EXPECT_EQ(load_labels(), (Json{{"k", "v"}}));
  answer.reset();
  EXPECT_EQ(show_open_reply(), (Json{{"ok", 0}, {"cancelled", 1}}));
  EXPECT_EQ(show_new_reply(), (Json{{"ok", 1}}));

  // The new show put the labelled show into the safety copy; recovering it asks no dialog and
  // leaves the show unsaved with no file, so a later save cannot land on the safety copy.
  const size_t asked_before = asked.size();
  const Json recovered = show_open_reply(true);
  EXPECT_EQ(recovered["ok"], 1) << recovered;
  EXPECT_EQ(asked.size(), asked_before);
  EXPECT_EQ(load_labels(), (Json{{"k", "v"}}));
  EXPECT_EQ(current_file(), std::nullopt);
  EXPECT_TRUE(DIRTY.load());
}

}  // namespace
}  // namespace tess::show

namespace tess::show {
namespace {

// Checks the decoder against the encoder for lengths 0 to 39, which covers all three padding
// forms, and then against texts it must refuse.
TEST(Base64Decode, EveryLengthRoundTripsAndBadTextIsRefused) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    // The comparison comes before the byte is appended, so in pass n the text is exactly n bytes
    // long, starting with the empty one. The bytes begin at 200, so values above 127 are covered
    // too.
    ASSERT_EQ(base64_decode(http::base64(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
  // These cover a length that is no multiple of four, padding inside a group or in too great a
  // number, a character outside the alphabet, a line break, and two padded texts joined together.
  for (const char* bad : {"abc", "ab=c", "a===", "====", "=AAA", "Zm9v!A==", "Zm9vYg=\n", "Zm8=Zm8="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace tess::show
