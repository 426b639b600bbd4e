/*
 * Checks the notification texts, the child process runner and the sleep blocker, partly against
 * real programs. The notify-send test goes through the whole path from notify() to a child
 * process, while the toast and folder tests call the pure functions directly. The tests rely on a
 * POSIX system with sh and sleep, and the first one changes PATH for the whole process while it
 * waits.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/child_process.h"
#include "app/os_notify.h"
#include "app/sleep_blocker.h"

namespace tess::app {
namespace {

namespace fs = std::filesystem;

// A fake notify-send first in PATH that records its arguments, one per line.
TEST(OsNotify, NotifySendGetsTheTextsAsArgumentsOnly) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/tess-notify-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path log = dir / "args";
  {
    std::ofstream s(dir / "notify-send");
    // The arguments are collected in a .part file and renamed at the end, so the log appears only
    // when complete and the wait below can't read half of it.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << ".part'; done\nmv '"
      << log.string() << ".part' '" << log.string() << "'\n";
  }
  fs::permissions(dir / "notify-send", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  const std::string title(300, 'T');
  // The body holds shell syntax that would create the file "pwned" if a shell ever interpreted it.
  notify(title, "Vox $(touch " + (dir / "pwned").string() + "); `id`");
  // notify() returns before the child has run, so the test polls for up to 200 × 20 ms, about 4
  // seconds.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Restored only after the wait, because the background thread needs the changed PATH to find the
  // fake program.
  setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "--\n" + std::string(200, 'T') + "\nVox $(touch " + (dir / "pwned").string() + "); `id`\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  fs::remove_all(dir);
}

TEST(OsNotify, ChildTimeLimitAndCapture) {
  auto r = run_child({"sh", "-c", "printf 'a b\\n'; exit 3"}, 5, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b\n");
  EXPECT_EQ(r->exit_code, 3);
  const auto t0 = std::chrono::steady_clock::now();
  // The child would sleep for 30 seconds; returning within 5 shows that the limit of 0.3 ended the
  // wait.
  r = run_child({"sleep", "30"}, 0.3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A program that can't be started gives no result at all, unlike one that fails or times out.
  EXPECT_FALSE(run_child({"/nonexistent/program"}, 1));
}

TEST(OsNotify, ToastTexts) {
  EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  // The body tries to close its element and open another; it must come out as text.
  const std::string x = toast_xml(cut_chars(std::string(300, 'x'), 200), "</text><evil/>", "file:///C:/data/icon.png");
  EXPECT_NE(x.find("<text>" + std::string(200, 'x') + "</text>"), std::string::npos);
  EXPECT_NE(x.find("&lt;/text&gt;&lt;evil/&gt;"), std::string::npos);
  EXPECT_NE(x.find("<image placement=\"appLogoOverride\" src=\"file:///C:/data/icon.png\"/>"), std::string::npos);
  EXPECT_EQ(toast_xml("t", "b", "").find("<image"), std::string::npos);
  EXPECT_EQ(cut_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");  // whole characters, not bytes
  // The script reaches PowerShell base64-encoded as UTF-16LE: "A" → "QQA=".
  EXPECT_EQ(powershell_encoded("A"), "QQA=");
  // U+2713 is stored as the bytes 13 27, which encode to "Eyc=".
  EXPECT_EQ(powershell_encoded("\xE2\x9C\x93"), "Eyc=");  // U+2713
}

TEST(OsNotify, TempFolderIcons) {
  EXPECT_TRUE(_in_temp_dir("/tmp/x/icon.png", "/tmp"));
  // Covers two things at once: the difference in case and the trailing slash on the folder.
  EXPECT_TRUE(_in_temp_dir("/TMP/icon.png", "/tmp/"));
  EXPECT_FALSE(_in_temp_dir("/tmpfoo/icon.png", "/tmp"));
  EXPECT_FALSE(_in_temp_dir("/home/u/.local/share/Varnel Deck/Tessarine_toast.png", "/tmp"));
}

TEST(SleepBlocker, StartStop) {
  SleepBlocker b;
  EXPECT_FALSE(b.stop());  // stopping an idle blocker is harmless
  if (!b.start()) GTEST_SKIP() << "no logind on this machine: the blocker reports false and the program runs on";
  EXPECT_TRUE(b.active());
  EXPECT_TRUE(b.start());  // no second inhibitor
  // Asks systemd for its own list, so the check does not rest on what the blocker says about
  // itself.
  auto list = run_child({"systemd-inhibit", "--list", "--no-pager"}, 5, true);
  ASSERT_TRUE(list);
  EXPECT_NE(list->out.find("Tessarine"), std::string::npos);
  EXPECT_TRUE(b.stop());
  // The second start() added nothing, so a single stop() was enough and this one finds the blocker
  // idle.
  EXPECT_FALSE(b.stop());
}

}  // namespace
}  // namespace tess::app
