// The export routes with the real save dialog: zenity on a private Xvfb display, answered
// by xdotool as a user would.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "monitor/history_test_support.h"
#include "monitor/monitor_routes.h"
#include "platform/child_process.h"

namespace tess::monitor {
namespace {

namespace fs = std::filesystem;
using testing::NOW;

// The shell's own lookup decides: a lookup that could not be run counts as not installed, the same
// as a non-zero exit.
bool have(const char* program) {
  auto r = platform::run_child({"sh", "-c", std::string("command -v ") + program}, 5);
  return r && r->exit_code == 0;
}

// Gives each test an X server of its own. xvfb_ turns positive only once a server is up, and
// TearDown goes by that, because it also runs after a SetUp that skipped.
class ExportDialog : public testing::HistoryWorld {
 protected:
  void SetUp() override {
    HistoryWorld::SetUp();
    for (const char* p : {"Xvfb", "zenity", "xdotool"})
      if (!have(p)) GTEST_SKIP() << p << " is not installed (tools/bootstrap.sh installs it)";
    // Parallel test processes start from different numbers; a display already taken shows as
    // its socket, or as our Xvfb ending at once.
    const int base = 100 + getpid() % 400;
    // Process 1234 starts at 100 + 34 = 134 and tries displays 134 to 153 until one server stays
    // up.
    for (int n = base; n < base + 20 && xvfb_ <= 0; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      const int pid =
          platform::spawn_child({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
      bool ended = pid <= 0;
      // Up to 100 polls 50 ms apart give the server about five seconds to create its socket.
      for (int i = 0; i < 100 && !ended; ++i) {
        // With WNOHANG, waitpid returns the pid only when the child has ended, and reaps it then.
        // The ended flag therefore also keeps the clean-up below from signalling a pid that is no
        // longer ours.
        if ((ended = waitpid(pid, nullptr, WNOHANG) == pid)) break;
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          // The socket may belong to another process that took the number after the check above.
          // In that case our Xvfb exits shortly, which the second waitpid sees after this pause.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if ((ended = waitpid(pid, nullptr, WNOHANG) == pid)) break;
          xvfb_ = pid;
          display_ = ":" + std::to_string(n);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (xvfb_ <= 0 && !ended) {
        // Still running but without a socket: the negative pid signals the whole process group,
        // and the wait reaps the child before the next number is tried.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (xvfb_ <= 0) GTEST_SKIP() << "no X server could be started";
    old_display_ = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);  // the dialog starts in $HOME/Documents
  }
  void TearDown() override {
    // Without a server the environment was not changed and the saved values were not filled in, so
    // there is nothing to stop or restore.
    if (xvfb_ > 0) {
      kill(-xvfb_, SIGTERM);
      // The next test in this process starts from the same display number, so the server has to be
      // gone before this returns.
      waitpid(xvfb_, nullptr, 0);
      setenv("DISPLAY", old_display_.c_str(), 1);
      setenv("HOME", old_home_.c_str(), 1);
    }
    HistoryWorld::TearDown();
  }
  // Waits for the dialog, then types the keys into it.
  bool answer(const std::vector<std::vector<std::string>>& keys) {
    // A loaded two-core machine can take well over ten seconds to bring up a GTK dialog.
    std::string win;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (win.empty() && std::chrono::steady_clock::now() < give_up) {
      auto r = platform::run_child({"xdotool", "search", "--onlyvisible", "--class", "zenity"}, 5, true);
      // xdotool prints one window id per line and the first is taken. Output without a newline is
      // used whole, since find then gives npos.
      if (r && !r->out.empty())
        win = r->out.substr(0, r->out.find('\n'));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (win.empty()) return false;
    // No window manager runs on this display to hand out focus, so the pointer is put inside the
    // dialog and focus is set explicitly before typing.
    platform::run_child({"xdotool", "mousemove", "--window", win, "20", "20"}, 5);
    platform::run_child({"xdotool", "windowfocus", "--sync", win}, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The commands' results are not checked: true means a dialog was found and the keys were
    // attempted, and the caller judges by the route's reply.
    for (const auto& k : keys) platform::run_child(k, 10);
    return true;
  }
  int xvfb_ = -1;
  std::string display_, old_display_, old_home_;
};

// A name typed without an extension gains .csv, while t.CSV is kept as typed, so the extension
// check ignores case.
TEST_F(ExportDialog, SaveWritesTheChosenFile) {
  {
    auto db = db_conn();
    put(*db, NOW - 30, "10.0.0.9:1", "Guitar Vox", 1, "");
    put(*db, NOW - 20, "10.0.0.9:1", "Guitar Vox", 1, "clip");
  }
  const fs::path chosen = dir_ / "picked" / "show-night";
  fs::create_directories(chosen.parent_path());
  // The export does not return until the dialog is answered, so it runs on another thread while
  // this one plays the user.
  auto reply = std::async(std::launch::async, [] { return export_events(60); });
  // Ctrl+A selects the name already in the field, so the typed path replaces it instead of being
  // added to it.
  ASSERT_TRUE(answer({{"xdotool", "key", "--clearmodifiers", "ctrl+a"},
                      {"xdotool", "type", "--delay", "5", chosen.string()},
                      {"xdotool", "key", "Return"}}));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  const Json j = reply.get();
  EXPECT_EQ(j, (Json{{"ok", 1}, {"path", chosen.string() + ".csv"}, {"error", ""}}));
  std::ifstream in(chosen.string() + ".csv", std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str().rfind("time,card,event,duration_s\r\n", 0), 0u);
  // The clip flag set only on the second sample becomes an event row, with its duration column
  // empty.
  EXPECT_NE(got.str().find(",Guitar Vox,Audio clipping,\r\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "Documents"));  // the start folder was created

  auto timeline = std::async(std::launch::async, [] { return export_timeline(60); });
  ASSERT_TRUE(answer({{"xdotool", "key", "--clearmodifiers", "ctrl+a"},
                      {"xdotool", "type", "--delay", "5", (dir_ / "t.CSV").string()},
                      {"xdotool", "key", "Return"}}));
  ASSERT_EQ(timeline.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_EQ(timeline.get()["path"], (dir_ / "t.CSV").string());
  EXPECT_TRUE(fs::exists(dir_ / "t.CSV"));
}

// The comparison is exact: a cancelled dialog answers with these two fields alone, without a path
// or an error.
TEST_F(ExportDialog, CancelAnswersCancelled) {
  auto reply = std::async(std::launch::async, [] { return export_timeline(60); });
  ASSERT_TRUE(answer({{"xdotool", "key", "Escape"}}));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_EQ(reply.get(), (Json{{"ok", 0}, {"cancelled", 1}}));
}

}  // namespace
}  // namespace tess::monitor
