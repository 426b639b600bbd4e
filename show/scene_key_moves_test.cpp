// Scenes follow a unit that changed address: records and photos re-keyed in every scene.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "show/annotations.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "show/test_files.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

using Photos = std::map<std::string, std::string>;  // channel key -> bytes

// The live show a scene is captured from, and what the scene must hold after the moves.
struct Show {
  // Empty defaults match what a capture writes for a part the live show lacks: arrays for hidden
  // and order, objects for the rest. A case can therefore leave a member out and still compare
  // equal.
  Json labels = Json::object(), colors = Json::object(), groups = Json::object(), consolech = Json::object(),
       iemlinks = Json::object(), hidden = Json::array(), order = Json::array(), free = Json::object();
  // Keyed by channel key here, while the folders hold safe-key file names; by_file() translates
  // before a comparison.
  Photos photos;
};

// A member left out of after is expected to be empty, not left unchecked.
struct Case {
  const char* what;
  Show before;
  KeyMoves moves;
  Show after;
};
// Found by gtest through argument-dependent lookup; without it a failing case would be printed as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

const char* const A = "10.0.0.5:1";
const char* const B = "10.0.0.9:1";
const char* const C = "10.0.0.12:1";
const char* const IEM = "10.0.0.20:1";

// The pairs of a move list apply together, not one after another. In the chain {A to B, B to C}, a
// step-by-step pass would carry "first" on to C; it must stop at B while "second" goes to C.
// Likewise a swap must not bring Anna back to A. Where the target key is already in use by a card
// that does not move, the arriving one wins: hidden {A, B} shrinks to {B}, and order {B, C, A}
// becomes {C, B}, so the arrival keeps its own place and the stale entry goes.
const Case CASES[] = {
    {"move",
     {.labels = {{A, "Wireless HH"}, {C, "Stays"}},
      .colors = {{A, "red"}},
      .groups = {{A, "Band"}},
      .consolech = {{A, 12}},
      .iemlinks = {{IEM, A}},
      .hidden = {A},
      .order = {C, A},
      .free = {{A, {10, 20}}},
      .photos = {{A, "face A"}, {C, "face C"}}},
     {{A, B}},
     {.labels = {{C, "Stays"}, {B, "Wireless HH"}},
      .colors = {{B, "red"}},
      .groups = {{B, "Band"}},
      .consolech = {{B, 12}},
      .iemlinks = {{IEM, B}},
      .hidden = {B},
      .order = {C, B},
      .free = {{B, {10, 20}}},
      .photos = {{B, "face A"}, {C, "face C"}}}},
    {"swap of two units",
     {.labels = {{A, "Anna"}, {B, "Ben"}},
      .iemlinks = {{IEM, B}},
      .order = {A, B, C},
      .photos = {{A, "face Anna"}, {B, "face Ben"}}},
     {{A, B}, {B, A}},
     {.labels = {{B, "Anna"}, {A, "Ben"}},
      .iemlinks = {{IEM, A}},
      .order = {B, A, C},
      .photos = {{B, "face Anna"}, {A, "face Ben"}}}},
    {"chain",
     {.labels = {{A, "first"}, {B, "second"}},
      .hidden = {B},
      .order = {A, B},
      .photos = {{A, "face first"}, {B, "face second"}}},
     {{A, B}, {B, C}},
     {.labels = {{B, "first"}, {C, "second"}},
      .hidden = {C},
      .order = {B, C},
      .photos = {{B, "face first"}, {C, "face second"}}}},
    {"moved onto a stale card",
     {.labels = {{A, "Anna"}, {B, "gone"}},
      .hidden = {A, B},
      .order = {B, C, A},
      .photos = {{A, "face Anna"}, {B, "face gone"}}},
     {{A, B}},
     {.labels = {{B, "Anna"}}, .hidden = {B}, .order = {C, B}, .photos = {{B, "face Anna"}}}},
    {"in-ear pack moved",
     {.labels = {{IEM, "IEM Anna"}}, .iemlinks = {{IEM, A}}, .photos = {{IEM, "iem face"}, {A, "face A"}}},
     {{IEM, C}},
     {.labels = {{C, "IEM Anna"}}, .iemlinks = {{C, A}}, .photos = {{C, "iem face"}, {A, "face A"}}}},
    {"photo only",
     {.labels = {{C, "Stays"}}, .photos = {{A, "face A"}}},
     {{A, B}},
     {.labels = {{C, "Stays"}}, .photos = {{B, "face A"}}}},
};

// Gives each test a data folder of its own and clears the process-wide state around it, since the
// active scene and the owner source live in memory and would outlast a test.
class SceneKeyMoves : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/tess_scene_moves_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_change_state_for_tests();
    reset_host_prefs_for_tests();
    reset_scenes_for_tests();
  }
  void TearDown() override {
    reset_scenes_for_tests();
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Captures a show as a scene through the ordinary capture.
  fs::path capture(const std::string& name, const Show& s) {
    save_labels(s.labels);
    save_colors(s.colors);
    save_groups(s.groups);
    save_consolech(s.consolech);
    save_iemlinks(s.iemlinks);
    // save_snapshot() takes every photo in the live folder, so the ones of an earlier capture have
    // to go first or they would end up in this scene too.
    fs::remove_all(photos_dir());
    fs::create_directories(photos_dir());
    for (const auto& [key, bytes] : s.photos) write_all(photo_path(safe_key(key)), bytes);
    update_view(Json{{"hidden", s.hidden}, {"order", s.order}, {"free", s.free}});
    EXPECT_TRUE(save_snapshot(name));
    // The folder is looked up in the index because it is a slug, not the scene name, and may carry
    // a suffix such as "_2" when another scene uses the same one.
    return scene_root() / list_snapshots()[name]["slug"].get<std::string>();
  }
  // Takes in every entry of the folder, so a stray or leftover file fails the comparison as surely
  // as a missing one.
  static Photos photos_in(const fs::path& dir) {
    Photos out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_all(e.path());
    return out;
  }
  static Photos by_file(const Photos& by_key) {
    Photos out;
    for (const auto& [key, bytes] : by_key) out[safe_key(key) + ".jpg"] = bytes;
    return out;
  }
  fs::path dir_;
};

TEST_P(SceneKeyMoves, EveryScenePartFollowsTheMoves) {
  const Case& c = GetParam();
  // The path stays valid after the move: the re-keyed folder is staged beside this one and swapped
  // in under the same name.
  const fs::path scene = capture("Act 1", c.before);
  move_scene_keys(c.moves);

  const Json meta = Json::parse(read_all(scene / "meta.json"));
  const Show& want = c.after;
  EXPECT_EQ(meta["labels"], want.labels);
  EXPECT_EQ(meta["colors"], want.colors);
  EXPECT_EQ(meta["groups"], want.groups);
  EXPECT_EQ(meta["consolech"], want.consolech);
  EXPECT_EQ(meta["iemlinks"], want.iemlinks);
  EXPECT_EQ(meta["hidden"], want.hidden);
  EXPECT_EQ(meta["order"], want.order);
  EXPECT_EQ(meta["free"], want.free);
  EXPECT_EQ(meta["name"], "Act 1");
  EXPECT_EQ(photos_in(scene / "photos"), by_file(want.photos));
  // The index keeps its own hidden count next to the record. It has to follow when two entries
  // merge, as in the stale card case, where it drops from 2 to 1.
  EXPECT_EQ(list_snapshots()["Act 1"]["hidden"], want.hidden.size());
  // Nothing staged is left beside the scene.
  EXPECT_FALSE(fs::exists(scene.string() + ".new"));
}

TEST_P(SceneKeyMoves, RecallBringsTheSceneBackUnderTheNewKeys) {
  const Case& c = GetParam();
  capture("Act 1", c.before);
  // Replaces the live labels and empties the live photo folder, so what is found after the recall
  // must come from the re-keyed scene and not from the state left by the first capture.
  capture("Act 2", Show{.labels = {{C, "other"}}});
  move_scene_keys(c.moves);
  ASSERT_TRUE(load_snapshot("Act 1"));
  EXPECT_EQ(load_labels(), c.after.labels);
  EXPECT_EQ(load_iemlinks(), c.after.iemlinks);
  EXPECT_EQ(view_copy()["order"], c.after.order);
  // Compares the whole live folder, so a staged ".recall" file left behind would show up here.
  EXPECT_EQ(photos_in(photos_dir()), by_file(c.after.photos));
}

INSTANTIATE_TEST_SUITE_P(Cases, SceneKeyMoves, ::testing::ValuesIn(CASES), [](const auto& info) {
  std::string n;
  // gtest accepts only letters, digits and underscores in a test name: "in-ear pack moved" becomes
  // "in_ear_pack_moved". The cast is needed because isalnum is undefined for negative char values.
  for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// A separate fixture name, since gtest does not allow TEST_F and TEST_P in one suite. These tests
// have no parameter and must not call GetParam().
class SceneKeyMovesFiles : public SceneKeyMoves {};

// Scene photos are hard links of the live ones: a move renames the link, so the live photo
// keeps its bytes and both still share one file.
TEST_F(SceneKeyMovesFiles, PhotosStaySharedAndLivePhotosKeepTheirBytes) {
  const fs::path scene = capture("Act 1", Show{.labels = {{A, "Anna"}}, .photos = {{A, "face A"}, {B, "face B"}}});
  move_scene_keys({{A, B}, {B, A}});
  EXPECT_EQ(read_all(photo_path(safe_key(A))), "face A");
  EXPECT_EQ(read_all(photo_path(safe_key(B))), "face B");
  struct stat live {
  }, kept{};
  ASSERT_EQ(::stat(photo_path(safe_key(A)).c_str(), &live), 0);
  ASSERT_EQ(::stat((scene / "photos" / (safe_key(B) + ".jpg")).c_str(), &kept), 0);
  // After the swap the scene's file for B is the link captured from live A, so both names lead to
  // one inode. A copy would have equal bytes but another inode.
  EXPECT_EQ(live.st_ino, kept.st_ino);
}

// A scene none of the keys are in is not written at all.
TEST_F(SceneKeyMovesFiles, ASceneWithoutTheKeysIsLeftAlone) {
  const fs::path scene = capture("Act 1", Show{.labels = {{C, "Stays"}}, .order = {C}, .photos = {{C, "face C"}}});
  const std::string before = read_all(scene / "meta.json");
  struct stat st_before {
  }, st_after{};
  ASSERT_EQ(::stat((scene / "meta.json").c_str(), &st_before), 0);
  // Neither pair may cause a write: A is not in the scene, and C moves to itself. Taken as a real
  // move, the second pair would count C's photo as arriving and stage the whole scene again.
  move_scene_keys({{A, B}, {C, C}});
  ASSERT_EQ(::stat((scene / "meta.json").c_str(), &st_after), 0);
  // A record is written to a new file and renamed, so even a rewrite with identical bytes would
  // change the inode; comparing the text alone would miss it.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(read_all(scene / "meta.json"), before);
  EXPECT_EQ(photos_in(scene / "photos"), by_file({{C, "face C"}}));
}

// An unreadable scene does not stop the others from following.
TEST_F(SceneKeyMovesFiles, AnUnreadableSceneIsSkipped) {
  const fs::path broken = capture("Act 1", Show{.labels = {{A, "one"}}});
  const fs::path good = capture("Act 2", Show{.labels = {{A, "two"}}});
  write_all(broken / "meta.json", "{not json");
  move_scene_keys({{A, B}});
  // The record does not parse, so the re-key returns before staging anything and the file keeps
  // its exact bytes.
  EXPECT_EQ(read_all(broken / "meta.json"), "{not json");
  EXPECT_EQ(Json::parse(read_all(good / "meta.json"))["labels"], (Json{{B, "two"}}));
}

}  // namespace
}  // namespace tess::show
