/*
 * Tests the monitor lock through its public functions: PIN format, switching, saving and
 * reloading, show-file import and the back-off. Each test gets its own data folder and a cleared
 * lock; the checks look at the returned result, the status, the gate flag and the saved file. The
 * back-off test swaps in a clock it moves by hand, so nothing has to sleep.
 */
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
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tess_lock_XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    reset_monitor_lock_for_tests();
  }
  void TearDown() override {
    // Lock state and gate flag are process-wide and would otherwise carry over into the next test.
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
  for (const char* bad : {"", "123", "123456789", "12a4", " 1234", "-123"})
    EXPECT_FALSE(monitor_pin_format_ok(bad)) << bad;
}

TEST_F(MonitorLock, PinIsAskedToSwitchOffAndNeverStoredInClear) {
  ASSERT_EQ(set_monitor_lock(true, "4711"), LockResult::ok);
  EXPECT_TRUE(http::monitor_only());
  EXPECT_EQ(monitor_lock_status(), Json::parse(R"({"on": true, "pin": true})"));
  const std::string text = file_text();
  EXPECT_EQ(text.find("4711"), std::string::npos) << text;
  Json stored = Json::parse(text);
  EXPECT_EQ(stored["hash"].get<std::string>().size(), 64u);

  // Only "4712" and "47110" have the form of a PIN and count as wrong tries. Two stay below the
  // limit of three, so the right PIN is accepted straight after.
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
  // A refused format returns before store(), so no file was written.
  EXPECT_FALSE(fs::exists(dir_ / "monitor_lock.json"));
  // Without a PIN it switches off with nothing asked.
  ASSERT_EQ(set_monitor_lock(true, ""), LockResult::ok);
  EXPECT_EQ(set_monitor_lock(false, ""), LockResult::ok);
  EXPECT_FALSE(monitor_lock_on());
}

TEST_F(MonitorLock, SurvivesARestartAndTravelsInTheShowFile) {
  ASSERT_EQ(set_monitor_lock(true, "13579"), LockResult::ok);
  const Json exported = export_monitor_lock();
  // Clears memory but not the file, which stands in for a restart.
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
  // Not an object, so the import changes nothing and the lock from the import before stays on.
  import_monitor_lock(Json::array());
  EXPECT_TRUE(monitor_lock_on());
}

double LOCK_NOW = 1000.0;
double lock_now() {
  return LOCK_NOW;
}

// A PIN-protected lock is changed or removed only with the PIN (also by a show file), and
// wrong guesses slow down: three are free, then each waits 1 s, 2 s, 4 s ...
TEST_F(MonitorLock, PinGuardsEveryChangeAndGuessesBackOff) {
  set_monitor_lock_clock_for_tests(lock_now);
  ASSERT_EQ(set_monitor_lock(true, "4711"), LockResult::ok);
  // An empty PIN has no valid format and uses up no try; the next three guesses do, and the third
  // sets a wait that ends at 1001.
  EXPECT_EQ(set_monitor_lock(true, ""), LockResult::wrong_pin) << "on=1 without the PIN replaced the lock";
  EXPECT_EQ(set_monitor_lock(true, "0000"), LockResult::wrong_pin);
  EXPECT_EQ(set_monitor_lock(true, "9999"), LockResult::wrong_pin);
  EXPECT_EQ(set_monitor_lock(false, "1111"), LockResult::wrong_pin);
  EXPECT_EQ(monitor_lock_status(), Json::parse(R"({"on": true, "pin": true})"));
  EXPECT_EQ(set_monitor_lock(false, "4711"), LockResult::too_soon) << "the PIN is not even tried while waiting";
  EXPECT_DOUBLE_EQ(monitor_pin_wait(), 1.0);
  LOCK_NOW += 1.0;
  // The fourth wrong PIN, at 1001, sets a wait of 2 s until 1003, so 1002.5 is still too soon and
  // 1003 is not.
  EXPECT_EQ(set_monitor_lock(false, "2222"), LockResult::wrong_pin);
  LOCK_NOW += 1.5;
  EXPECT_EQ(set_monitor_lock(false, "4711"), LockResult::too_soon);
  LOCK_NOW += 0.5;
  // A show file cannot lift or change it.
  for (const Json& file : {Json{{"on", false}}, Json{{"on", true}},
                           Json{{"on", false}, {"salt", std::string(32, 'a')}, {"hash", std::string(64, 'b')}}})
    import_monitor_lock(file);
  EXPECT_EQ(monitor_lock_status(), Json::parse(R"({"on": true, "pin": true})"));
  EXPECT_EQ(set_monitor_lock(true, "4711"), LockResult::ok);
  EXPECT_EQ(monitor_lock_status(), Json::parse(R"({"on": true, "pin": true})")) << "the right PIN keeps the lock";
  EXPECT_EQ(set_monitor_lock(false, "4711"), LockResult::ok);
  EXPECT_FALSE(monitor_lock_on());
  // The test clock would otherwise stay set for later tests, since the reset leaves it alone.
  set_monitor_lock_clock_for_tests(nullptr);
}

}  // namespace
}  // namespace tess::show
