#include "show/monitor_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/data_folder.h"
#include "http/access_control.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

class MonitorLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tess_lock_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_monitor_lock_for_tests();
  }
  void TearDown() override {
    reset_monitor_lock_for_tests();
    fs::remove_all(dir_);
  }
  std::string file_text() const {
    std::ifstream in(dir_ / "monitor_lock.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(MonitorLock, PinFormat) {
  for (const char* good : {"1234", "00000000", "5678901"}) EXPECT_TRUE(monitor_pin_format_ok(good)) << good;
  for (const char* bad : {"", "123", "123456789", "12a4", " 1234", "-123"}) EXPECT_FALSE(monitor_pin_format_ok(bad)) << bad;
}

TEST_F(MonitorLock, PinIsAskedToSwitchOffAndNeverStoredInClear) {
  ASSERT_EQ(set_monitor_lock(true, "4711"), LockResult::ok);
  EXPECT_TRUE(http::monitor_only());
  EXPECT_EQ(monitor_lock_status(), Json::parse(R"({"on": true, "pin": true})"));
  const std::string text = file_text();
  EXPECT_EQ(text.find("4711"), std::string::npos) << text;
  Json stored = Json::parse(text);
  EXPECT_EQ(stored["hash"].get<std::string>().size(), 64u);

  for (const char* wrong : {"", "4712", "47110", "abcd"}) {
    EXPECT_EQ(set_monitor_lock(false, wrong), LockResult::wrong_pin) << wrong;
    EXPECT_TRUE(monitor_lock_on());
  }
  EXPECT_EQ(set_monitor_lock(false, "4711"), LockResult::ok);
  EXPECT_FALSE(http::monitor_only());
  EXPECT_FALSE(monitor_lock_has_pin());
}

TEST_F(MonitorLock, BadPinFormatLeavesTheLockAsItWas) {
  EXPECT_EQ(set_monitor_lock(true, "12"), LockResult::bad_pin_format);
  EXPECT_FALSE(monitor_lock_on());
  EXPECT_FALSE(fs::exists(dir_ / "monitor_lock.json"));
  // Without a PIN it switches off with nothing asked.
  ASSERT_EQ(set_monitor_lock(true, ""), LockResult::ok);
  EXPECT_EQ(set_monitor_lock(false, ""), LockResult::ok);
  EXPECT_FALSE(monitor_lock_on());
}

TEST_F(MonitorLock, SurvivesARestartAndTravelsInTheShowFile) {
  ASSERT_EQ(set_monitor_lock(true, "13579"), LockResult::ok);
  const Json exported = export_monitor_lock();
  reset_monitor_lock_for_tests();
  load_monitor_lock();
  EXPECT_TRUE(http::monitor_only());
  EXPECT_EQ(set_monitor_lock(false, "97531"), LockResult::wrong_pin);

  // Another host opens the show: the lock and its PIN come along.
  ASSERT_EQ(set_monitor_lock(false, "13579"), LockResult::ok);
  import_monitor_lock(exported);
  EXPECT_TRUE(monitor_lock_on());
  EXPECT_EQ(set_monitor_lock(false, "13579"), LockResult::ok);

  // A digest that is not salt and hash hex is no PIN: the lock comes on without one.
  import_monitor_lock(Json{{"on", true}, {"salt", "zz"}, {"hash", std::string(64, 'g')}});
  EXPECT_EQ(monitor_lock_status(), Json::parse(R"({"on": true, "pin": false})"));
  import_monitor_lock(Json::array());
  EXPECT_TRUE(monitor_lock_on());
}

}  // namespace
}  // namespace tess::show
