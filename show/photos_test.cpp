/*
 * Tests frame reading from JPEG bytes built in memory, and the photo store on a real temporary
 * folder. The JpegFrame tests call jpeg_frame() on whole, broken and cut input; the PhotoStore
 * tests write files with put() and follow them through the maps, the linked view, the byte cache
 * and swap_person(). Caches and demo mode are process-wide, so the fixture resets them before each
 * test.
 */
#include "show/photos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "show/annotations.h"
#include "show/current_file.h"
#include "show/test_files.h"
#include "show/test_jpeg.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(JpegFrame, Cases) {
  const std::string tag = "tsq-frame:";
  std::string truncated = jpeg(640, 480);
  // The seven bytes kept are the FF C0 marker, the length, the precision and the height; the width
  // is cut off.
  truncated = truncated.substr(0, truncated.find("\xFF\xC0") + 7);  // inside the frame header
  std::string lying = jpeg(640, 480, {tag + "0.25,0.1,0.5,0.5"});
  lying[5] = '\x7F';  // the comment's length now points far past the end
  struct Case {
    const char* what;
    std::string bytes;
    const char* want;  // JSON, or "null"
  };
  const Case cases[] = {
      {"box", jpeg(640, 480, {tag + "0.25,0.1,0.5,0.5"}), "[640, 480, 0.25, 0.1, 0.5, 0.5]"},
      {"width 3 is out of range", jpeg(640, 480, {tag + "0.25,0.1,3,0.5"}), "[640, 480]"},
      {"nan", jpeg(640, 480, {tag + "nan,x,1"}), "[640, 480]"},
      {"five numbers", jpeg(640, 480, {tag + "0,0,1,1,1"}), "[640, 480]"},
      {"zero height", jpeg(640, 480, {tag + "0,0,1,0"}), "[640, 480]"},
      {"hex float", jpeg(640, 480, {tag + "0x0.4,0,1,1"}), "[640, 480]"},
      {"checked before rounding", jpeg(10, 20, {tag + " 0.123456 ,-1,2,0.00004"}), "[10, 20, 0.1235, -1.0, 2.0, 0.0]"},
      {"rounding", jpeg(10, 20, {tag + "0.123456,-1,2,0.00016"}), "[10, 20, 0.1235, -1.0, 2.0, 0.0002]"},
      {"later valid comment wins", jpeg(8, 8, {tag + "0,0,1,1", tag + "0.5,0.5,0.5,0.5", tag + "bad"}),
       "[8, 8, 0.5, 0.5, 0.5, 0.5]"},
      {"other comment ignored", jpeg(8, 8, {"hello"}), "[8, 8]"},
      {"lying comment length", lying, "null"},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "null"},
      {"empty", "", "null"},
      {"SOI only", "\xFF\xD8", "null"},
      {"cut inside frame header", truncated, "null"},
      {"length below 2", std::string("\xFF\xD8\xFF\xE0\x00\x00\xFF\xE0\x00\x01", 10) + sof0(4, 4), "null"},
  };
  for (const Case& c : cases) {
    // Compared as text because Json counts 1 and 1.0 as equal, while the dump tells them apart.
    auto got = jpeg_frame(c.bytes);
    EXPECT_EQ(got ? got->dump() : "null", Json::parse(c.want).dump()) << c.what;
  }
}

TEST(JpegFrame, NeverReadsPastTheBuffer) {
  // Every prefix of a JPEG, each in its own exactly-sized heap block so ASan sees an overrun.
  const std::string full = jpeg(640, 480, {"tsq-frame:0.25,0.1,0.5,0.5"});
  // Runs up to and including the full size, so the uncut picture is checked too.
  for (size_t n = 0; n <= full.size(); ++n) {
    std::unique_ptr<char[]> block(new char[n ? n : 1]);
    std::memcpy(block.get(), full.data(), n);
    auto got = jpeg_frame(std::string_view(block.get(), n));
    if (got) {
      EXPECT_EQ((*got)[0], 640);
    }
  }
}

// Gives each test an empty data folder named after the process and the test, so runs side by side
// do not share files.
class PhotoStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tess_photos_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "photos");
    core::set_data_dir(dir_);
    core::set_resource_dir(TESS_SOURCE_DIR);
    backends::reset_for_tests();
    reset_change_state_for_tests();
    reset_frame_cache_for_tests();
  }
  void TearDown() override {
    backends::reset_for_tests();
    fs::remove_all(dir_);
  }
  void put(const std::string& sk, const std::string& bytes) {
    std::ofstream(photo_path(sk), std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(PhotoStore, InEarCardShowsTheMicPhotoAndFrameOnlyWhenTheMicHasOne) {
  save_iemlinks(Json{{"10.0.0.9:1", "10.0.0.5:1"}});
  // Only the in-ear card has a picture, so the link changes nothing and its own frame and bytes
  // are shown.
  put("10_0_0_9_1", jpeg(100, 50));
  Linked lk = _linked(load_labels(), photos_map());
  EXPECT_EQ(frames_map(lk.photos).value("10_0_0_9_1", Json()), Json::parse("[100, 50]"));
  EXPECT_EQ(*photo_bytes_for("10.0.0.9:1"), jpeg(100, 50));

  // Now the mic has a picture, and it takes over stamp, frame and bytes of the in-ear card, whose
  // own file is still there.
  put("10_0_0_5_1", jpeg(640, 480, {"tsq-frame:0.25,0.1,0.5,0.5"}));
  lk = _linked(load_labels(), photos_map());
  EXPECT_EQ(lk.photos["10_0_0_9_1"], lk.photos["10_0_0_5_1"]);
  EXPECT_EQ(frames_map(lk.photos)["10_0_0_9_1"], Json::parse("[640, 480, 0.25, 0.1, 0.5, 0.5]"));
  EXPECT_EQ(*photo_bytes_for("10.0.0.9:1"), jpeg(640, 480, {"tsq-frame:0.25,0.1,0.5,0.5"}));
  EXPECT_FALSE(photo_bytes_for("10.0.0.7:1"));
  EXPECT_FALSE(photo_bytes_for(""));
}

TEST_F(PhotoStore, DemoFacesOnlyInDemoModeAndStoredPhotosWin) {
  EXPECT_FALSE(photos_map().contains("10_10_21_10_1"));
  backends::set_demo(true);
  Json photos = photos_map();
  for (const auto& sk : demo_face_keys()) ASSERT_TRUE(photos.contains(sk)) << sk;
  Json frames = frames_map(photos);
  EXPECT_EQ(frames["10_10_21_10_1"].size(), 6u);
  EXPECT_EQ(frames["10_10_21_10_1"][0], 512);
  // The stored photo's stamp is its mtime and not the checksum of the name, so the frame cached
  // for the demo face is not reused.
  put("10_10_21_10_1", jpeg(32, 16));
  photos = photos_map();
  EXPECT_EQ(frames_map(photos)["10_10_21_10_1"], Json::parse("[32, 16]"));
  EXPECT_EQ(*photo_bytes_for("10.10.21.10:1"), jpeg(32, 16));
  // A key without a stored photo still gets its demo face; FF D8 FF is how a JPEG starts.
  EXPECT_EQ(photo_bytes_for("10.10.19.78:3")->substr(0, 3), "\xFF\xD8\xFF");
}

// Readers of one version of a photo share one copy; an upload (a new file renamed into
// place) is served at once; memory held for photos stays bounded.
TEST_F(PhotoStore, ReadersShareOneCopyUntilThePhotoChanges) {
  const std::string face = with_comment(jpeg(64, 64), std::string(7000, 'f'));
  put("10_0_0_9_1", face);
  PhotoBytes a = photo_bytes_for("10.0.0.9:1"), b = photo_bytes_for("10.0.0.9:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, face);
  // Same pointer, so the second call came from the cache and made no copy.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(photo_cache_bytes(), face.size());
  const std::string next = jpeg(32, 32);
  // Written beside and renamed, which gives the path a new inode and makes the cached entry stale.
  std::ofstream(photo_path("10_0_0_9_1").string() + ".tmp", std::ios::binary) << next;
  fs::rename(photo_path("10_0_0_9_1").string() + ".tmp", photo_path("10_0_0_9_1"));
  EXPECT_EQ(*photo_bytes_for("10.0.0.9:1"), next);
  EXPECT_EQ(*a, face);  // a reader mid-reply keeps the bytes it had

  // A large photo is not kept, but readers at the same moment share it.
  const std::string big = std::string("\xFF\xD8\xFF", 3) + std::string(PHOTO_KEEP_MAX, 'b');
  // Three bytes over PHOTO_KEEP_MAX, just too large to be kept.
  put("10_0_0_8_1", big);
  const size_t before = photo_cache_bytes();
  // big1 is still held when the second call runs, so the weak pointer finds the same bytes.
  PhotoBytes big1 = photo_bytes_for("10.0.0.8:1"), big2 = photo_bytes_for("10.0.0.8:1");
  EXPECT_EQ(big1.get(), big2.get());
  EXPECT_EQ(photo_cache_bytes(), before);
  // Many small photos: the kept copies never pass the cap.
  const std::string two_mb = std::string("\xFF\xD8\xFF", 3) + std::string(PHOTO_KEEP_MAX - 100, 'x');
  // Each is 2097055 bytes. Eight take 16776440, under the cap of 16777216, and a ninth would pass
  // it, so the later reads have to evict.
  for (int i = 0; i < 12; ++i) {
    put("p" + std::to_string(i), two_mb);
    ASSERT_TRUE(photo_bytes_for("p" + std::to_string(i)));
    EXPECT_LE(photo_cache_bytes(), PHOTO_CACHE_MAX);
  }
  // The cache is still nearly full: eviction stops as soon as the new photo fits.
  EXPECT_GT(photo_cache_bytes(), PHOTO_CACHE_MAX - PHOTO_KEEP_MAX);
}

TEST_F(PhotoStore, SwapWithOnePhotoMovesItAndTheLabel) {
  save_labels(Json{{"10.0.0.1:1", "Anna"}});
  save_colors(Json{{"10.0.0.1:1", "red"}});
  save_iemlinks(Json{{"10.0.0.9:1", "10.0.0.1:1"}});
  put("10_0_0_1_1", jpeg(64, 64));
  // Label, photo and the in-ear link follow the person to the other card, while the colour stays
  // with the card.
  ASSERT_TRUE(swap_person("10.0.0.1:1", "10.0.0.2:1"));
  EXPECT_EQ(load_labels(), Json({{"10.0.0.2:1", "Anna"}}));
  EXPECT_EQ(load_colors(), Json({{"10.0.0.1:1", "red"}}));
  EXPECT_EQ(load_iemlinks(), Json({{"10.0.0.9:1", "10.0.0.2:1"}}));
  EXPECT_FALSE(fs::exists(photo_path("10_0_0_1_1")));
  EXPECT_EQ(read_all(photo_path("10_0_0_2_1")), jpeg(64, 64));
  EXPECT_FALSE(swap_person("10.0.0.1:1", "10.0.0.1:1"));
  EXPECT_FALSE(swap_person("", "10.0.0.1:1"));
}

TEST_F(PhotoStore, SwapWithTwoPhotosExchangesThem) {
  put("a_1", jpeg(1, 1));
  put("b_1", jpeg(2, 2));
  ASSERT_TRUE(swap_person("a:1", "b:1"));
  EXPECT_EQ(read_all(photo_path("a_1")), jpeg(2, 2));
  EXPECT_EQ(read_all(photo_path("b_1")), jpeg(1, 1));
  EXPECT_FALSE(fs::exists(dir_ / "photos" / "a_1.jpg.swap"));
}

TEST_F(PhotoStore, LinkedNameFromTheReceiverByTextOrNumberKey) {
  const Json links = {{"10.0.0.9:1", "10.0.0.5:2"}};
  for (const char* chkey : {"2", "02"}) {
    // The channel is stored as "2"; "02" does not match as text and is found by its number.
    Json devices = {{"10.0.0.5", {{"channels", {{"2", {{"name", "Vox"}}}}}}}};
    auto lk = _linked(Json::object(), Json::object(), Json{{"10.0.0.9:1", std::string("10.0.0.5:") + chkey}}, &devices);
    EXPECT_EQ(lk.labels.value("10.0.0.9:1", ""), "Vox") << chkey;
  }
  // The mic's label "Lead" wins over the reported "Vox" and over the card's own "Own".
  Json devices = {{"10.0.0.5", {{"channels", {{"2", {{"name", "Vox"}}}}}}}};
  auto lk = _linked(Json{{"10.0.0.5:2", "Lead"}, {"10.0.0.9:1", "Own"}}, Json::object(), links, &devices);
  EXPECT_EQ(lk.labels["10.0.0.9:1"], "Lead");
  // No links, so the labels come back unchanged.
  lk = _linked(Json{{"10.0.0.9:1", "Own"}}, Json::object(), Json::object(), &devices);
  EXPECT_EQ(lk.labels["10.0.0.9:1"], "Own");
}

}  // namespace
}  // namespace tess::show
