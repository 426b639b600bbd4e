/*
 * Exercises scene capture, recall, numbering, import, export and archiving against real files in a
 * temporary data folder, both through direct calls and through the HTTP routes. The fixture points
 * the process-wide data folder at a fresh directory and resets the shared in-memory state, so one
 * test's scenes do not reach the next. live_show writes one of two deliberately different shows
 * and live_state reads the stores back as one comparable value; the recall tests capture, change
 * the live state, recall and compare. The last two tests check that a recall is indivisible, first
 * against a concurrent reader thread and then against forked children that are killed part-way.
 */
#include "show/scenes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "core/data_folder.h"
#include "core/settings_file.h"
#include "http/crypto.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "show/annotation_routes.h"
#include "show/annotations.h"
#include "show/blob_table.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/photos.h"
#include "show/scene_routes.h"
#include "show/show_data_lock.h"
#include "show/test_files.h"
#include "show/test_jpeg.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;
using testing::jpeg;
using testing::read_all;
using testing::write_all;

// Reduces an index to name and number. An entry without "n" comes out as null, so a missing number
// fails a comparison instead of passing as 0.
Json numbers(const Json& index) {
  Json out = Json::object();
  for (const auto& [k, v] : index.items()) out[k] = v.value("n", Json());
  return out;
}

// Gives a test its own data folder and route table. Scene, preference and change state lives in
// globals of the process, so it is reset here and not merely rebuilt with the fixture object.
class Scenes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tess_scenes_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_change_state_for_tests();
    reset_host_prefs_for_tests();
    reset_scenes_for_tests();
    register_scene_routes(routes_);
  }
  void TearDown() override {
    // Also drops an owner source installed by the test, which would otherwise still answer in the
    // next one.
    reset_scenes_for_tests();
    std::error_code ec;  // a replaced scene set may still be going away on its own thread
    fs::remove_all(dir_, ec);
  }
  // Runs a request through the registered handler without a socket. The route is looked up by the
  // path alone, while the request keeps the whole target so the handler can read its query.
  // Methods other than GET are looked up as POST, and the path has to be registered because the
  // handler pointer is used as found.
  http::FakeRequest call(const std::string& method, const std::string& target, std::string body = {}) {
    http::FakeRequest r(method, target, "127.0.0.1", std::move(body));
    const std::string path = target.substr(0, target.find('?'));
    const http::Handler* h = method == "GET" ? routes_.find_get(path) : routes_.find_post(path);
    (*h)(r);
    return r;
  }
  // A small live show: two labelled cards with photos, one hidden, size and sort set.
  void live_show(const std::string& tag) {
    // The tag picks the variant: with "1" the first card is red, on channel 3 and hidden, and the
    // size is "l"; with "2" it is blue, on channel 4, a:2 is hidden and the size is "s". Stores
    // use keys such as a:1, photo files the safe form a_1.
    save_labels(Json{{"a:1", "Anna " + tag}, {"a:2", "Ben " + tag}});
    save_colors(Json{{"a:1", tag == "1" ? "red" : "blue"}});
    save_groups(Json{{"a:2", "Band " + tag}});
    save_consolech(Json{{"a:1", tag == "1" ? 3 : 4}});
    save_iemlinks(Json{{"i:1", "a:" + tag}});
    // Removes pictures of the earlier variant. Only show 1 has a_2, so going between the shows has
    // to add and delete a photo, not just replace one.
    fs::remove_all(photos_dir());
    write_all(photo_path("a_1"), jpeg(10, 10, {"face " + tag}));
    if (tag == "1") write_all(photo_path("a_2"), jpeg(20, 20, {"only in 1"}));
    update_view(Json{{"hidden", Json::array({"a:" + tag})},
                     {"order", Json::array({"a:2", "a:1"})},
                     {"size", tag == "1" ? "l" : "s"},
                     {"sortMode", tag == "1" ? "name" : "rf"},
                     {"free", Json::object()}});
  }
  // What a recall must bring back exactly.
  Json live_state() {
    // Photos are compared by their bytes, not by the stamps photos_map returns, because a recall
    // may give a picture a new time. Of the view only the four named members count; "type" and
    // "free" are left out.
    Json photos = Json::object();
    const Json stored = photos_map();
    for (const auto& [sk, stamp] : stored.items()) photos[sk] = http::base64(read_all(photo_path(sk)));
    Json view = view_copy();
    return Json{{"labels", load_labels()},       {"colors", load_colors()},     {"groups", load_groups()},
                {"consolech", load_consolech()}, {"iemlinks", load_iemlinks()}, {"photos", photos},
                {"hidden", view["hidden"]},      {"order", view["order"]},      {"size", view["size"]},
                {"sortMode", view["sortMode"]}};
  }
  // Scenes "One" and "Two" of two different live shows; "Two" is recalled. Their states.
  std::pair<Json, Json> two_scenes() {
    // The second state is read after the recall of "Two", so callers start with "Two" both live
    // and active, and a following recall of "One" really changes the data.
    live_show("1");
    EXPECT_TRUE(save_snapshot("One"));
    Json one = live_state();
    live_show("2");
    EXPECT_TRUE(save_snapshot("Two"));
    EXPECT_TRUE(load_snapshot("Two"));
    return {one, live_state()};
  }
  fs::path dir_;
  http::RouteTable routes_;
};

TEST_F(Scenes, NumberingThroughCaptureRenameAndRenumber) {
  for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(save_snapshot(n));
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"A", 1}, {"B", 2}, {"C", 3}}));
  // Capturing into an existing name keeps both its number and its place in the index.
  ASSERT_TRUE(save_snapshot("B"));
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"A", 1}, {"B", 2}, {"C", 3}}));
  // A rename keeps the number 2 but moves the entry to the end of the index.
  ASSERT_TRUE(rename_snapshot("B", "Bee"));
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"A", 1}, {"C", 3}, {"Bee", 2}}));
  ASSERT_TRUE(delete_snapshot("A"));
  ASSERT_TRUE(save_snapshot("A"));  // gaps stay: the highest plus one
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"C", 3}, {"Bee", 2}, {"A", 4}}));
  // Only the numbers follow the requested order; the entries keep their places in the index.
  ASSERT_TRUE(renumber_snapshots({"C", "A", "Bee"}));
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"C", 1}, {"Bee", 3}, {"A", 2}}));
  // Twice named: the later number stands; unnamed scenes follow in index order.
  ASSERT_TRUE(renumber_snapshots({"A", "nobody", "A"}));
  // Traced: A takes 1, "nobody" does not exist and uses up no number, the second A takes 2, then C
  // and Bee follow with 3 and 4. Number 1 ends up unused.
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"C", 3}, {"Bee", 4}, {"A", 2}}));
  // Kept in a named variable because items() refers to the object it was called on; a temporary
  // could be destroyed before the loop body runs.
  const Json index = list_snapshots();
  for (const auto& [name, entry] : index.items()) {
    Json meta = Json::parse(read_all(scene_root() / entry["slug"].get<std::string>() / "meta.json"));
    // The number and name are stored twice, in the index and in the scene's own record, so
    // renumbering and renaming have to update both.
    EXPECT_EQ(meta["n"], entry["n"]) << name;
    EXPECT_EQ(meta["name"], name);
  }
  EXPECT_EQ(_scene_name_by_number(4), "Bee");
  EXPECT_EQ(_scene_name_by_number(1), std::nullopt);
  // Renaming onto another scene fails; onto itself only moves it to the end.
  EXPECT_FALSE(rename_snapshot("C", "A"));
  EXPECT_TRUE(rename_snapshot("C", "C"));
  // After C was renamed onto itself the order is Bee, A, C. Bee comes first although A sorts
  // before it, which shows that the index keeps insertion order.
  EXPECT_EQ(list_snapshots().items().begin().key(), "Bee");
  EXPECT_FALSE(update_snapshot("never made"));
  EXPECT_FALSE(list_snapshots().contains("never made"));
}

TEST_F(Scenes, NamesAndSlugs) {
  struct Case {
    std::string requested, name, slug;
  };
  // The name drops characters that are not allowed, then the slug turns blanks and hyphens into
  // underscores, so " - " becomes three of them. Non-ASCII letters stay. A scene called "_archive"
  // gets a suffix because that folder name belongs to the archive inside the scene root.
  const Case cases[] = {
      {"  Act 1 - Scene 2  ", "Act 1 - Scene 2", "Act_1___Scene_2"},
      {"../../x", "x", "x"},
      {"<b>Tech</b>", "bTechb", "bTechb"},
      {"Über\tAll", "ÜberAll", "ÜberAll"},
      {std::string(70, 'z'), std::string(60, 'z'), std::string(60, 'z')},
      {"_archive", "_archive", "_archive_2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_scene_name(c.requested), c.name) << c.requested;
    ASSERT_TRUE(save_snapshot(c.requested)) << c.requested;
    const std::string slug = list_snapshots()[c.name]["slug"];
    EXPECT_EQ(slug, c.slug) << c.requested;
    EXPECT_TRUE(fs::is_regular_file(scene_root() / slug / "meta.json")) << c.requested;
  }
  // Nothing usable is left of these names after cleaning, and an empty name is the one case a
  // capture refuses.
  for (const char* empty : {"", "   ", "../!?", "<>/"}) EXPECT_FALSE(save_snapshot(empty)) << empty;
  // Two names with the same slug get folders of their own.
  ASSERT_TRUE(save_snapshot("a b"));
  ASSERT_TRUE(save_snapshot("a_b"));
  // Both names give the slug a_b; sharing one folder would let the second capture overwrite the
  // first.
  EXPECT_NE(list_snapshots()["a b"]["slug"], list_snapshots()["a_b"]["slug"]);
  // Nothing was written outside the scene root.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == "snapshots" || e.path().extension() == ".json") << e.path();
}

TEST_F(Scenes, RecallRestoresEverythingAndKeepsTheUnsavedFlag) {
  live_show("1");
  const Json one = live_state();
  ASSERT_TRUE(save_snapshot("One"));
  live_show("2");
  const Json two = live_state();
  // Guards the test itself: if the two shows were equal, a recall that did nothing would pass.
  ASSERT_NE(one, two);
  ASSERT_TRUE(save_snapshot("Two"));
  // Set after both captures and not covered by live_state, so it gets a check of its own after the
  // loop.
  update_view(Json{{"type", Json::array({"iem"})}});
  // Both values are needed: a recall that set the flag would pass with true, and one that cleared
  // it would pass with false.
  for (bool dirty : {false, true}) {
    DIRTY.store(dirty);
    const long long rev = STATIC_REV.load();
    ASSERT_TRUE(load_snapshot("One"));
    EXPECT_EQ(live_state(), one);
    EXPECT_EQ(DIRTY.load(), dirty);
    // The revision has to rise even though the unsaved flag stays as it was, since the shown data
    // did change.
    EXPECT_GT(STATIC_REV.load(), rev);
    EXPECT_EQ(current_scene(), (Json{{"name", "One"}, {"n", 1}}));
    EXPECT_EQ(Json::parse(read_all(scene_root() / "current.json")), current_scene());
    // The flag is also kept on disk, and that copy has to agree with the one in memory.
    Json record = Json::parse(read_all(dir_ / "current_file.json"));
    EXPECT_EQ(record["dirty"], dirty);
    ASSERT_TRUE(load_snapshot("Two"));
    EXPECT_EQ(live_state(), two);
  }
  EXPECT_TRUE(view_copy()["type"].empty());
  // The capture keeps photo times. Recalling the very picture a card shows keeps its time
  // too (nothing to fetch again).
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(100);
  fs::last_write_time(photo_path("a_1"), old);
  ASSERT_TRUE(save_snapshot("Three"));
  // The name "Three" is its own slug, so the folder can be addressed directly.
  EXPECT_EQ(fs::last_write_time(scene_root() / "Three" / "photos" / "a_1.jpg"), old);
  ASSERT_TRUE(load_snapshot("Three"));
  EXPECT_EQ(fs::last_write_time(photo_path("a_1")), old);
  // Scenes share photo bytes with the live folder; an upload must leave the scene's copy alone.
  const std::string scene_face = read_all(scene_root() / "Three" / "photos" / "a_1.jpg");
  const std::string upload = jpeg(30, 30, {"new face"});
  http::RouteTable photo_routes;
  register_annotation_routes(photo_routes);
  http::FakeRequest up("POST", "/photo?key=a:1", "127.0.0.1", upload);
  up.with_header("Content-Length", std::to_string(upload.size()));
  (*photo_routes.find_post("/photo"))(up);
  ASSERT_EQ(up.code, 200);
  EXPECT_EQ(read_all(photo_path("a_1")), upload);
  EXPECT_EQ(read_all(scene_root() / "Three" / "photos" / "a_1.jpg"), scene_face);
  // A recall that changes a card's picture gives it a fresh time, so every client fetches it.
  fs::last_write_time(photo_path("a_1"), old);
  ASSERT_TRUE(load_snapshot("Three"));
  EXPECT_EQ(read_all(photo_path("a_1")), scene_face);
  // A fresh time lies about 100 hours after old; comparing with 99 leaves an hour of slack for
  // clock and file system differences.
  EXPECT_GT(fs::last_write_time(photo_path("a_1")), old + std::chrono::hours(99));
  EXPECT_FALSE(load_snapshot("Four"));
  // Nothing staged is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    EXPECT_EQ(e.path().string().find(".recall"), std::string::npos) << e.path();
}

TEST_F(Scenes, UnreadableRecordsChangeNothing) {
  live_show("1");
  ASSERT_TRUE(save_snapshot("One"));
  ASSERT_TRUE(save_snapshot("Two"));
  live_show("2");
  const Json before = live_state();
  const long long rev = STATIC_REV.load();
  // An empty file, a record cut off in the middle, an array, 10000 nested brackets to strain the
  // parser, and valid JSON that is not an object.
  const std::string garbage[] = {"", "{\"name\": \"One\", \"labels\": {", "[1, 2]", std::string(10000, '['), "null"};
  for (const std::string& bytes : garbage) {
    write_all(scene_root() / "One" / "meta.json", bytes);
    EXPECT_FALSE(load_snapshot("One"));
    EXPECT_EQ(live_state(), before);
  }
  // Five failed recalls must not raise the revision, as nothing changed.
  EXPECT_EQ(STATIC_REV.load(), rev);
  // A record whose members have the wrong types: stores stay, layout falls back to defaults.
  write_all(scene_root() / "Two" / "meta.json",
            R"({"labels": [1], "colors": "red", "size": "huge", "hidden": {"a": 1}})");
  ASSERT_TRUE(load_snapshot("Two"));
  EXPECT_EQ(load_labels(), before["labels"]);
  // Show 2 had size "s", so "m" shows that the bad value led to the default and not to the
  // previous size being kept.
  EXPECT_EQ(view_copy()["size"], "m");
  EXPECT_EQ(view_copy()["hidden"], Json::array());
  EXPECT_EQ(load_colors(), before["colors"]);
  // A scene's colours are checked as POST /color checks them.
  write_all(scene_root() / "Two" / "meta.json",
            R"x({"colors": {"a:1": "url(//127.0.0.9)", "a:2": "blue", "a:3": "#abc"}})x");
  ASSERT_TRUE(load_snapshot("Two"));
  // The url value is dropped and the other two are kept. The live store had a:1 as blue, and it is
  // gone too, so a recall replaces the colours and does not merge them.
  EXPECT_EQ(load_colors(), (Json{{"a:2", "blue"}, {"a:3", "#abc"}}));
}

TEST_F(Scenes, GarbageIndexAndPathLikeSlugs) {
  ASSERT_TRUE(save_snapshot("Real"));
  const fs::path index = scene_root() / "index.json";
  // The last two parse as objects, but their entries are unusable: values that are not objects,
  // and a name that would not survive cleaning.
  for (const char* bytes : {"", "not json", "[]", "{\"a\": 1, \"b\": [2]}", "{\"../x\": {\"slug\": \"x\"}}"}) {
    write_all(index, bytes);
    EXPECT_EQ(list_snapshots(), Json::object()) << bytes;
  }
  // An entry whose slug is a path is read from the name's own folder, never from the path.
  write_all(dir_ / "outside" / "meta.json", R"({"labels": {"a:1": "from outside"}})");
  write_all(index, R"({"Real": {"slug": "../outside", "n": 1}, "Other": {"slug": "/tmp", "n": 2}})");
  EXPECT_TRUE(load_snapshot("Real"));
  EXPECT_EQ(load_labels().value("a:1", ""), "");
  // The name's own folder does not exist, so the recall fails instead of falling back to the path
  // in the slug.
  EXPECT_FALSE(load_snapshot("Other"));
  // Deleting still succeeds, because the index entry exists and goes away; the folder its slug
  // points to must stay untouched.
  ASSERT_TRUE(delete_snapshot("Other"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "meta.json"));
  EXPECT_TRUE(fs::exists("/tmp"));
}

TEST_F(Scenes, ImportNumbersPhotosAndHostileKeys) {
  const std::string face = jpeg(8, 8, {"face"});
  const std::string ref = blob_ref(face);
  const Json blobs = {{ref, http::base64(face)}};
  // Thirteen entries, of which "<>", the one without a name and the plain text are skipped, and
  // "None" appears twice. That leaves nine distinct scenes.
  const Json scenes = Json::parse(R"([
    {"name": "Zero", "meta": {"n": 0, "hidden": ["a", "b"], "ts": 5}, "photos": {"../../x": ")" +
                                  ref + R"("}},
    {"name": "None", "meta": {"labels": {"a:1": "N"}}},
    {"name": "Negative", "meta": {"n": -4}},
    {"name": "Huge", "meta": {"n": 1e300}},
    {"name": "Big", "meta": {"n": 18446744073709551615}},
    {"name": "Text", "meta": {"n": "7"}},
    {"name": "Seven", "meta": {"n": 7}},
    {"name": "Later", "meta": "not an object"},
    {"name": "<>"},
    {"meta": {}},
    "not a scene",
    {"name": "Inline", "photos": {"k:1": ")" +
                                  http::base64(face) + R"(", "bad": "!!!!", "png": "iVBORw0KGgo=",
                                   "big": ")" +
                                  http::base64(std::string(3000001, 'x')) + R"("}},
    {"name": "None", "meta": {"labels": {"a:1": "replaced"}}}
  ])");
  save_snapshot("Old");
  // Makes "Old" active without a recall, so the checks below can see the import clear it both in
  // memory and on disk.
  _set_current(std::string("Old"), 1);
  write_all(scene_root() / "_archive" / "20250101-000000" / "index.json", "{}");
  EXPECT_EQ(import_scenes(scenes, blobs), 9);
  const Json index = list_snapshots();
  // Kept: whole numbers in range, 0 and repeats included; the rest count on from the highest.
  EXPECT_EQ(numbers(index), (Json{{"Zero", 0},
                                  {"None", 10},
                                  {"Negative", 2},
                                  {"Huge", 3},
                                  {"Big", 4},
                                  {"Text", 5},
                                  {"Seven", 7},
                                  {"Later", 8},
                                  {"Inline", 9}}));
  EXPECT_EQ(_scene_name_by_number(0), "Zero");
  // The index stores how many cards are hidden, here two, while the record holds the list.
  EXPECT_EQ(index["Zero"]["hidden"], 2);
  EXPECT_EQ(index["Zero"]["ts"], 5);
  // The six characters before the x each become an underscore, so the key names a plain file
  // inside the scene's photo folder.
  EXPECT_EQ(read_all(scene_root() / "Zero" / "photos" / "______x.jpg"), face);
  EXPECT_EQ(read_all(scene_root() / "Inline" / "photos" / "k_1.jpg"), face);
  EXPECT_EQ(fs::directory_entry(scene_root() / "Inline" / "photos").exists(), true);
  // Of four photo values one is accepted. "big" decodes to 3000001 bytes, one more than
  // SCENE_PHOTO_MAX.
  size_t inline_photos = 0;
  for (const auto& e : fs::directory_iterator(scene_root() / "Inline" / "photos")) ++inline_photos, (void)e;
  EXPECT_EQ(inline_photos, 1u);
  EXPECT_EQ(Json::parse(read_all(scene_root() / "None" / "meta.json"))["labels"]["a:1"], "replaced");
  EXPECT_FALSE(fs::exists(scene_root() / "_archive"));
  EXPECT_FALSE(fs::exists(scene_root() / "Old"));
  EXPECT_EQ(current_scene()["name"], nullptr);
  EXPECT_FALSE(fs::exists(scene_root() / "current.json"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.jpg"));
}

TEST_F(Scenes, StagedSetLeavesTheLiveOneUntilCommitted) {
  ASSERT_TRUE(save_snapshot("Live"));
  ASSERT_TRUE(load_snapshot("Live"));
  const Json staged = Json::parse(R"([{"name": "From file", "meta": {"n": 4}}])");
  EXPECT_EQ(stage_scenes(staged), 1);
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"Live", 1}}));
  EXPECT_EQ(current_scene()["name"], "Live");
  // Never committed (the open failed or the process died): the next start drops it.
  load_current_scene();
  EXPECT_FALSE(fs::exists(dir_ / "snapshots.import"));
  // The boot step removed the staged set, so there is nothing to swap in and the live scenes stay.
  EXPECT_FALSE(commit_staged_scenes());
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"Live", 1}}));
  EXPECT_EQ(stage_scenes(staged), 1);
  const long long rev = STATIC_REV.load();
  EXPECT_TRUE(commit_staged_scenes());
  EXPECT_EQ(numbers(list_snapshots()), (Json{{"From file", 4}}));
  EXPECT_GT(STATIC_REV.load(), rev);
  EXPECT_EQ(current_scene()["name"], nullptr);
  EXPECT_FALSE(fs::exists(scene_root() / "Live"));
}

TEST_F(Scenes, ExportImportRoundTripSharesBlobs) {
  live_show("1");
  ASSERT_TRUE(save_snapshot("One"));
  ASSERT_TRUE(save_snapshot("Also one"));
  BlobTable table;
  const Json exported = export_scenes([&](const std::string& bytes) { return table.add(bytes); });
  ASSERT_EQ(exported.size(), 2u);
  // Two scenes with two photos make four references to two blobs.
  EXPECT_EQ(table.json().size(), 2u);  // two pictures, each stored once
  EXPECT_EQ(exported[0]["photos"], exported[1]["photos"]);
  EXPECT_EQ(exported[0]["meta"]["labels"], load_labels());
  // Without a reference function the photos are inline base64.
  EXPECT_EQ(export_scenes()[0]["photos"]["a_1"], http::base64(read_all(photo_path("a_1"))));

  const Json one = live_state();
  live_show("2");
  ASSERT_EQ(import_scenes(exported, table.json()), 2);
  // Exporting again with blob_ref alone must give the same references as the table did, so a round
  // trip changes neither records nor photos.
  EXPECT_EQ(export_scenes([&](const std::string& bytes) { return blob_ref(bytes); }), exported);
  ASSERT_TRUE(load_snapshot("Also one"));
  EXPECT_EQ(live_state(), one);
  EXPECT_EQ(current_scene(), (Json{{"name", "Also one"}, {"n", 2}}));
  // A scene whose record went bad is left out of the export.
  write_all(scene_root() / "One" / "meta.json", "{");
  EXPECT_EQ(export_scenes().size(), 1u);
}

TEST_F(Scenes, ActiveSceneFollowsDeleteRenameArchiveAndBoot) {
  for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(save_snapshot(n));
  ASSERT_TRUE(load_snapshot("B"));
  ASSERT_TRUE(rename_snapshot("B", "Bee"));
  EXPECT_EQ(current_scene(), (Json{{"name", "Bee"}, {"n", 2}}));
  // Bee moves to 1, and the active scene's number has to follow, not just its index entry.
  ASSERT_TRUE(renumber_snapshots({"Bee"}));
  EXPECT_EQ(current_scene(), (Json{{"name", "Bee"}, {"n", 1}}));
  // Boot restores it while it exists.
  reset_scenes_for_tests();
  load_current_scene();
  EXPECT_EQ(current_scene(), (Json{{"name", "Bee"}, {"n", 1}}));
  // Deleted while the program was away: the next start has no active scene.
  Json index = list_snapshots();
  // Removes just the index entry. The index decides whether a scene exists, so the stale
  // current.json must be dropped as well.
  index.erase("Bee");
  settings::save_path(scene_root() / "index.json", index);
  reset_scenes_for_tests();
  load_current_scene();
  EXPECT_EQ(current_scene()["name"], nullptr);
  EXPECT_FALSE(fs::exists(scene_root() / "current.json"));

  ASSERT_TRUE(load_snapshot("A"));
  EXPECT_FALSE(delete_snapshot("nothing"));
  ASSERT_TRUE(delete_snapshot("A"));
  EXPECT_EQ(current_scene()["name"], nullptr);
  EXPECT_FALSE(fs::exists(scene_root() / "current.json"));
  EXPECT_FALSE(fs::exists(scene_root() / "A"));

  for (const char* n : {"D", "E"}) ASSERT_TRUE(save_snapshot(n));
  ASSERT_TRUE(load_snapshot("D"));
  const Json old_index = list_snapshots();
  auto r = call("POST", "/snapshots/archive");
  // C, D and E; Bee was taken out of the index and A was deleted above.
  EXPECT_EQ(r.json()["archived"], 3);
  EXPECT_EQ(r.json()["snapshots"], Json::object());
  EXPECT_EQ(current_scene()["name"], nullptr);
  std::vector<fs::path> stamps;
  for (const auto& e : fs::directory_iterator(scene_root() / "_archive")) stamps.push_back(e.path());
  // Stops the test here if it fails, because stamps[0] is used right after.
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].filename().string().size(), 15u);  // YYYYMMDD-HHMMSS
  EXPECT_EQ(settings::load_path(stamps[0] / "index.json"), old_index);
  for (const char* slug : {"C", "D", "E"}) EXPECT_TRUE(fs::exists(stamps[0] / slug / "meta.json")) << slug;
  EXPECT_EQ(archive_snapshots(), 0);
}

TEST_F(Scenes, ConsoleOwnerRefusals) {
  ASSERT_TRUE(save_snapshot("Kept"));
  // Remote recall is switched on here, and the load route below is refused all the same.
  set_scene_owner_source([] { return SceneOwner{"console", true}; });
  struct Case {
    std::string target, body, error;
  };
  const Case refused[] = {
      {"/snapshots/save?name=New", "", "the console creates scenes"},
      {"/snapshots/load?name=Kept", "", "recall from the console"},
      {"/snapshots/delete?name=Kept", "", "the console owns the scene set"},
      {"/snapshots/reorder", R"({"order": ["Kept"]})", "scene numbers follow the console"},
  };
  const Json before = list_snapshots();
  for (const Case& c : refused) {
    auto r = call("POST", c.target, c.body);
    EXPECT_EQ(r.code, 403) << c.target;
    EXPECT_EQ(r.json(), (Json{{"ok", 0}, {"owner", "console"}, {"error", c.error}})) << c.target;
  }
  EXPECT_EQ(list_snapshots(), before);
  // The refused load must not have made "Kept" active.
  EXPECT_EQ(current_scene()["name"], nullptr);
  // The name cleans to "Kept", which exists, so this captures into an existing scene and is
  // allowed; creating one was refused above.
  EXPECT_EQ(call("POST", "/snapshots/save?name=%20Kept").json()["ok"], 1);
  EXPECT_EQ(call("POST", "/snapshots/update?name=Kept").json()["ok"], 1);
  EXPECT_EQ(call("POST", "/snapshots/rename?name=Kept&to=Mine").json()["snapshots"].contains("Mine"), true);
  auto listing = call("GET", "/snapshots").json();
  EXPECT_EQ(listing["owner"], "console");
  EXPECT_EQ(listing["allow_remote"], true);
  EXPECT_EQ(listing["current"], (Json{{"name", nullptr}, {"n", nullptr}}));
  EXPECT_TRUE(listing["view"].contains("sortMode"));
}

TEST_F(Scenes, ReorderBodies) {
  // The scene named "7" shows that a JSON number in the order is matched as a name.
  for (const char* n : {"A", "B", "7"}) ASSERT_TRUE(save_snapshot(n));
  struct Case {
    std::string body;
    Json want;
    bool closes;
  };
  // The first body gives B 1, "7" 2 and the unnamed A 3. A text instead of a list, or invalid
  // JSON, counts as an empty order and numbers by index order. The oversized body is ignored too:
  // its order would have put "7" first. That request also closes the connection.
  const Case cases[] = {
      {R"({"order": ["B", 7]})", Json{{"A", 3}, {"B", 1}, {"7", 2}}, false},
      {R"({"order": "B"})", Json{{"A", 1}, {"B", 2}, {"7", 3}}, false},
      {"not json", Json{{"A", 1}, {"B", 2}, {"7", 3}}, false},
      {R"({"order": ["7"], "pad": ")" + std::string(200000, ' ') + "\"}", Json{{"A", 1}, {"B", 2}, {"7", 3}}, true},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/snapshots/reorder", c.body);
    EXPECT_EQ(r.json()["ok"], 1);
    EXPECT_EQ(numbers(r.json()["snapshots"]), c.want) << c.body.substr(0, 40);
    EXPECT_EQ(r.closing(), c.closes);
  }
  auto load = call("POST", "/snapshots/load?name=B");
  EXPECT_EQ(load.json()["ok"], 1);
  EXPECT_EQ(load.json()["view"], view_copy());
  EXPECT_EQ(call("POST", "/snapshots/load?name=nope").json()["ok"], 0);
}

// A reader holding the show-data lock sees one scene whole while recalls run beside it.
TEST_F(Scenes, ReadersNeverSeeHalfARecall) {
  const auto [one, two] = two_scenes();
  std::atomic<bool> done{false};
  std::thread recalls([&] {
    // Starts with "One" because "Two" is live, so successive recalls alternate and change the
    // data.
    for (int i = 0; i < 30; ++i) load_snapshot(i % 2 ? "Two" : "One");
    done = true;
  });
  int reads = 0, mixed = 0;
  while (!done) {
    Json now;
    {
      // The lock has to span all the loads in live_state, since separate locks would let a recall
      // slip in between two stores. The comparison is done after it is released, to hold up the
      // recalls as little as possible.
      ReaderLock hold(SHOW_DATA_MUTEX);
      now = live_state();
    }
    ++reads;
    if (now != one && now != two) ++mixed;
  }
  recalls.join();
  // Without a single read, a count of zero mixed states would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

// A global because the hook is a plain function pointer and cannot capture. Steps count from 0, so
// -1 matches none.
int KILL_AT = -1;
void kill_at_step(int step) {
  // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up.
  if (step == KILL_AT) ::raise(SIGKILL);
}

// A recall killed at any step leaves, after the next start, one scene's state whole.
TEST_F(Scenes, KilledRecallFinishesAtTheNextStart) {
  const auto [one, two] = two_scenes();
  // The fixed seed gives the same sequence of delays in each run.
  std::mt19937 rng(14);
  // Every journalled step of a recall of One, then kills at random times of a recall loop.
  const int steps = 16, rounds = steps + 20;
  for (int round = 0; round < rounds; ++round) {
    // The child gets a copy of the memory but works on the same data folder, so what it leaves on
    // disk is what the parent then starts from.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (round < steps) {
        // Set after the fork, so the parent's own recalls run without the hook.
        KILL_AT = round;
        set_recall_step_hook_for_tests(kill_at_step);
        load_snapshot("One");
        // Reached when the recall has no step with this number. _exit leaves without the test
        // teardown, which would delete the folder the parent still needs.
        _exit(0);
      }
      // Has no end of its own; the parent's kill stops it.
      for (int i = 0;; ++i) load_snapshot(i % 2 ? "One" : "Two");
    }
    // Waits between 1 and about 21 milliseconds, so the kill can land before, inside or between
    // recalls.
    if (round >= steps) usleep(1000 + rng() % 20000);
    if (round >= steps) ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer write, so the reads below see a settled folder.
    // The status is not checked, as a finished recall is as valid as a killed one.
    waitpid(child, &status, 0);
    load_view();  // what the next start reads first
    // Drops the parent's memory of the active scene, so that it has to come from disk as in a new
    // process.
    reset_scenes_for_tests();
    load_current_scene();
    const Json now = live_state();
    const bool is_one = now == one, is_two = now == two;
    ASSERT_TRUE(is_one || is_two) << "round " << round << ": " << now.dump();
    // The active scene has to agree with the data; the right state under the wrong name would also
    // be a half-finished recall.
    EXPECT_EQ(current_scene()["name"], is_one ? "One" : "Two");
    if (round < steps) {
      // Killed after the journal: the start finishes the recall of One.
      EXPECT_TRUE(is_one) << "round " << round;
      // Makes "Two" live again, so finding "One" in the next round can only come from that round's
      // recall.
      ASSERT_TRUE(load_snapshot("Two"));
    }
  }
}

}  // namespace
}  // namespace tess::show
