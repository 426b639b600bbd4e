/*
 * Runs move_annotation_keys against real stores and photo files in a temporary folder, then reads
 * everything back. The cases are a plain move of two channels, a swap, and a batch whose sources
 * are not stored anywhere. The swap matters most, since a move done pair by pair would lose one
 * side there.
 */
#include "show/key_moves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/data_folder.h"
#include "show/annotations.h"
#include "show/photos.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

// Process id and test name go into the folder name, so tests running at the same time do not share
// data. SetUp first clears what an earlier run with the same name may have left.
class KeyMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tess_moves_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_data_dir(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the file directly, so the test does not depend on how photos are normally stored.
  void photo(const std::string& key, const std::string& bytes) {
    fs::create_directories(photos_dir());
    std::ofstream(photo_path(safe_key(key)), std::ios::binary) << bytes;
  }
  // nullopt means no such file, which keeps it apart from an empty photo.
  std::optional<std::string> photo_of(const std::string& key) {
    std::ifstream in(photo_path(safe_key(key)), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(KeyMoves, EveryAnnotationFollowsTheUnit) {
  save_labels(Json{{"10.0.0.5:1", "Wireless HH"}, {"10.0.0.7:1", "Stays"}});
  save_colors(Json{{"10.0.0.5:1", "#f00"}});
  save_groups(Json{{"10.0.0.5:2", "Band"}});
  save_consolech(Json{{"10.0.0.5:1", 12}});
  // The link's own key stays put and its value is a moved channel, so this checks that values
  // follow too.
  save_iemlinks(Json{{"10.0.0.8:1", "10.0.0.5:1"}});
  photo("10.0.0.5:1", "JPEG-A");
  move_annotation_keys({{"10.0.0.5:1", "10.0.0.9:1"}, {"10.0.0.5:2", "10.0.0.9:2"}});
  // The moved key is taken out and added again at the end, which is why the untouched one comes
  // first.
  EXPECT_EQ(load_labels(), (Json{{"10.0.0.7:1", "Stays"}, {"10.0.0.9:1", "Wireless HH"}}));
  EXPECT_EQ(load_colors(), (Json{{"10.0.0.9:1", "#f00"}}));
  EXPECT_EQ(load_groups(), (Json{{"10.0.0.9:2", "Band"}}));
  EXPECT_EQ(load_consolech(), (Json{{"10.0.0.9:1", 12}}));
  EXPECT_EQ(load_iemlinks(), (Json{{"10.0.0.8:1", "10.0.0.9:1"}}));
  EXPECT_EQ(photo_of("10.0.0.9:1"), "JPEG-A");
  EXPECT_EQ(photo_of("10.0.0.5:1"), std::nullopt);
}

TEST_F(KeyMoves, ASwapExchangesTheDataOfTwoUnits) {
  save_labels(Json{{"10.9.9.1:1", "A"}, {"10.9.9.2:1", "B"}});
  photo("10.9.9.1:1", "face A");
  photo("10.9.9.2:1", "face B");
  // Each key is a source in one pair and a target in the other, so both values must be read before
  // either is written.
  move_annotation_keys({{"10.9.9.2:1", "10.9.9.1:1"}, {"10.9.9.1:1", "10.9.9.2:1"}});
  const Json labels = load_labels();
  EXPECT_EQ(labels["10.9.9.1:1"], "B");
  EXPECT_EQ(labels["10.9.9.2:1"], "A");
  EXPECT_EQ(photo_of("10.9.9.1:1"), "face B");
  EXPECT_EQ(photo_of("10.9.9.2:1"), "face A");
}

// Neither old key is stored, and the second pair moves a key to itself. An unchanged write time
// and no colors.json show that nothing was saved, not even the same content.
TEST_F(KeyMoves, StoresWithoutASourceAreLeftUntouched) {
  save_labels(Json{{"10.0.0.7:1", "Stays"}});
  const auto before = fs::last_write_time(dir_ / "labels.json");
  move_annotation_keys({{"10.0.0.5:1", "10.0.0.9:1"}, {"10.0.0.3:1", "10.0.0.3:1"}});
  EXPECT_EQ(fs::last_write_time(dir_ / "labels.json"), before);
  EXPECT_FALSE(fs::exists(dir_ / "colors.json"));
  EXPECT_EQ(photo_of("10.0.0.9:1"), std::nullopt);
}

}  // namespace
}  // namespace tess::show
