/*
 * Exercises notifications, child processes, text conversion, sockets, the sleep blocker and run
 * threads. One test goes through notify() end to end with a script in place of notify-send; the
 * Windows and macOS tests hand the notifiers a NotifySystem whose functions record into
 * FakeSystem. World gives a test its own folders and resets the icon and the identity flag, which
 * belong to the whole process. The remaining tests use real processes, loopback sockets and
 * threads, with time limits chosen so that a pass cannot come from simply waiting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/os_notify.h"
#include "platform/run.h"
#include "platform/sleep_blocker.h"
#include "platform/udp_socket.h"
#include "platform/user_registry.h"
#include "platform/utf8.h"
#include "tests/support/memory_registry.h"

namespace tess::platform {
namespace {

namespace fs = std::filesystem;

// A fake notify-send first in PATH that records its arguments, one per line.
TEST(OsNotify, NotifySendGetsTheTextsAsArgumentsOnly) {
  // mkdtemp() writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/tess-notify-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path log = dir / "args";
  {
    std::ofstream s(dir / "notify-send");
    // The script collects the arguments in args.part and renames it at the end, so once "args"
    // exists it is complete and the polling loop cannot read half of it.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << ".part'; done\nmv '"
      << log.string() << ".part' '" << log.string() << "'\n";
  }
  fs::permissions(dir / "notify-send", fs::perms::owner_all);
  // Copied into a string, because the pointer from getenv() may not survive the setenv() below.
  const std::string old_path = getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  const std::string title(300, 'T');
  // A shell that saw this body would run the touch and leave a file named pwned behind. The text
  // is shorter than 200 characters, so it should arrive uncut, while the title of 300 loses its
  // last 100.
  notify(title, "Vox $(touch " + (dir / "pwned").string() + "); `id`");
  // notify() returns nothing to wait on, so the test polls for up to 200 × 20 ms, four seconds.
  // PATH is restored after that, since the background thread needs the changed one to find the
  // script.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "--\n" + std::string(200, 'T') + "\nVox $(touch " + (dir / "pwned").string() + "); `id`\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  fs::remove_all(dir);
}

// Covers the three outcomes of run_child(): a normal end with output and exit code, a kill at the
// limit, and nullopt for a program that cannot be started.
TEST(OsNotify, ChildTimeLimitAndCapture) {
  auto r = run_child({"sh", "-c", "printf 'a b\\n'; exit 3"}, 5, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b\n");
  EXPECT_EQ(r->exit_code, 3);
  const auto t0 = std::chrono::steady_clock::now();
  r = run_child({"sleep", "30"}, 0.3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // Five seconds leave room for a slow machine, yet stay far below the 30 the child would sleep,
  // so a pass means that it was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(run_child({"/nonexistent/program"}, 1));
}

TEST(OsNotify, ToastTexts) {
  EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  // The body tries to close its element and open another one; it has to come out as escaped text.
  const std::string x = toast_xml(cut_chars(std::string(300, 'x'), 200), "</text><evil/>", "file:///C:/data/icon.png");
  EXPECT_NE(x.find("<text>" + std::string(200, 'x') + "</text>"), std::string::npos);
  EXPECT_NE(x.find("&lt;/text&gt;&lt;evil/&gt;"), std::string::npos);
  EXPECT_NE(x.find("<image placement=\"appLogoOverride\" src=\"file:///C:/data/icon.png\"/>"), std::string::npos);
  EXPECT_EQ(toast_xml("t", "b", "").find("<image"), std::string::npos);
  EXPECT_EQ(cut_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");  // whole characters, not bytes
  // The script reaches PowerShell base64-encoded as UTF-16LE: "A" → "QQA=".
  EXPECT_EQ(powershell_encoded("A"), "QQA=");
  // The unit 0x2713 goes out as 13 27, which splits into the groups 4, 50 and 28: E, y and c.
  // Swapped bytes would give other letters.
  EXPECT_EQ(powershell_encoded("\xE2\x9C\x93"), "Eyc=");  // U+2713
}

// Covers a plain match, one that differs in case and trailing slash, a folder whose name merely
// begins with the prefix, and an unrelated path. The icon files need not exist.
TEST(OsNotify, TempFolderIcons) {
  EXPECT_TRUE(_in_temp_dir("/tmp/x/icon.png", "/tmp"));
  EXPECT_TRUE(_in_temp_dir("/TMP/icon.png", "/tmp/"));
  EXPECT_FALSE(_in_temp_dir("/tmpfoo/icon.png", "/tmp"));
  EXPECT_FALSE(_in_temp_dir("/home/u/.local/share/Varnel Deck/Tessarine_toast.png", "/tmp"));
}

// A temporary world: "tmp" stands for the system's temporary folder, "data" for the data folder.
struct World {
  // The root itself lies under /tmp, so tests that check the icon pass root/tmp as the temporary
  // folder. With /tmp in its place, the data folder would count as temporary too.
  World() {
    char tmpl[] = "/tmp/tess-os-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "data");
  }
  // Icon and identity flag outlive a test. Without the reset, the next case would find the
  // identity already tried and register nothing.
  ~World() {
    set_icon({});
    reset_toast_identity_for_tests();
    fs::remove_all(root);
  }
  fs::path root;
};

// Records what the notifiers ask of the system.
struct FakeSystem {
  // Records into the FakeSystem it refers to, because _mac_notify() destroys the centre before the
  // test can look at it.
  struct Centre final : NotificationCentre {
    explicit Centre(FakeSystem& s) : sys(s) {}
    bool deliver(const std::string& title, const std::string& text, const std::string& id) override {
      sys.delivered.push_back({title, text, id});
      return sys.accepts;
    }
    // Compares with the last delivery, so asking for texts other than the ones delivered, such as
    // the uncut ones, would count as not listed.
    bool listed(const std::string& title, const std::string& text) override {
      return sys.lists && !sys.delivered.empty() && sys.delivered.back()[0] == title && sys.delivered.back()[1] == text;
    }
    void remove(const std::string& id) override { sys.removed.push_back(id); }
    FakeSystem& sys;
  };

  // The functions capture this, so the FakeSystem has to stay in place for as long as the returned
  // NotifySystem is used.
  NotifySystem system(const fs::path& tmp) {
    NotifySystem s;
    s.registry = registry;
    s.set_app_id = [this](const std::string& id) { app_ids.push_back(id); };
    s.centre = [this]() -> std::unique_ptr<NotificationCentre> {
      if (!has_centre) return nullptr;
      return std::make_unique<Centre>(*this);
    };
    // The wait is noted, not slept.
    s.wait = [this](double secs) { waits.push_back(secs); };
    // The fourth decimal shows the rounding to three: .1234 becomes .123 in the identifier.
    s.unix_time = [] { return 1766269939.1234; };
    s.run = [this](const std::vector<std::string>& argv) { runs.push_back(argv); };
    s.temp_dir = tmp;
    return s;
  }

  std::shared_ptr<testing::MemoryRegistry> registry = std::make_shared<testing::MemoryRegistry>();
  // The defaults describe a system where everything works; a test switches off what it wants to
  // see fail.
  bool has_centre = true, accepts = true, lists = true;
  std::vector<std::string> app_ids;
  std::vector<std::array<std::string, 3>> delivered;
  std::vector<std::string> removed;
  std::vector<double> waits;
  std::vector<std::vector<std::string>> runs;
};

// Builds the expected command with the production functions, so it checks how they are put
// together; ToastTexts checks several of the pieces against literal values. Texts must be passed
// already cut.
std::vector<std::string> toast_argv(const std::string& title, const std::string& body, const std::string& url) {
  return {"powershell",
          "-NoProfile",
          "-NonInteractive",
          "-WindowStyle",
          "Hidden",
          "-EncodedCommand",
          powershell_encoded(toast_script(toast_xml(title, body, url)))};
}

TEST(WindowsToast, IdentityRegisteredOnceAndIconOnlyOutsideTemp) {
  struct Case {
    const char* name;
    const char* icon;  // below the world's root; "" for none
    bool icon_exists;
    bool refuse;
    bool in_temp;
    int calls;        // registry calls made
    bool registered;  // DisplayName written
    bool icon_uri;
    bool in_toast;
  };
  // The call counts follow the steps of the registration: key, DisplayName and IconUri make 3, no
  // usable icon file leaves 2, a refusal ends after 1, and a temporary icon returns before the
  // first. The refusing row still expects the image, because the toast does not depend on the
  // registry.
  const Case cases[] = {
      {"temp folder icon", "tmp/Tessarine_toast.png", true, false, true, 0, false, false, false},
      {"temp folder icon by a detour", "data/../tmp/icon.png", true, false, true, 0, false, false, false},
      {"data folder icon", "data/Tessarine_toast.png", true, false, false, 3, true, true, true},
      {"missing icon file", "data/Tessarine_toast.png", false, false, false, 2, true, false, false},
      {"no icon set", "", false, false, false, 2, true, false, false},
      {"registry refuses", "data/Tessarine_toast.png", true, true, false, 1, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    FakeSystem fake;
    fake.registry->refuse = c.refuse;
    const fs::path icon = *c.icon ? w.root / c.icon : fs::path();
    if (c.icon_exists) std::ofstream(icon) << "png";
    set_icon(icon);
    const NotifySystem sys = fake.system(w.root / "tmp");
    const std::string title(300, 'T');
    _windows_toast(title, "Vox 3 RF", sys);
    const int calls_after_first = fake.registry->calls;
    // A second toast in the same world shows that the identity is not tried again, not even after
    // a refusal, while the helper program still runs for both.
    _windows_toast("again", "", sys);

    EXPECT_EQ(calls_after_first, c.calls);
    EXPECT_EQ(fake.registry->calls, calls_after_first) << "tried again";
    std::map<std::pair<std::string, std::string>, std::string> want;
    if (c.registered) want[{toast_identity_key(), "DisplayName"}] = "Tessarine";
    // The root is an absolute path, so making the icon path absolute leaves it as it is.
    if (c.icon_uri) want[{toast_identity_key(), "IconUri"}] = icon.string();
    EXPECT_EQ(fake.registry->values, want);
    // The app id is set once over both toasts, also when the registry refuses; with a temporary
    // icon it is not set at all.
    EXPECT_EQ(fake.app_ids, c.in_temp ? std::vector<std::string>{} : std::vector<std::string>{APP_ID});
    const std::string url = c.in_toast ? "file://" + icon.string() : "";
    ASSERT_EQ(fake.runs.size(), 2u);
    EXPECT_EQ(fake.runs[0], toast_argv(std::string(200, 'T'), "Vox 3 RF", url));
  }
  EXPECT_EQ(toast_identity_key(), "Software\\Classes\\AppUserModelId\\Quillfen.Tessarine.app");
}

TEST(WindowsToast, IconWrittenOnceIntoTheDataFolder) {
  World w;
  const fs::path path = install_toast_icon("first", w.root / "data");
  EXPECT_EQ(path, w.root / "data" / "Tessarine_toast.png");
  // Different bytes on purpose: the same path comes back and the file still holds "first".
  EXPECT_EQ(install_toast_icon("second", w.root / "data"), path);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(w.root / "data"), {}), 1) << "no temporary file left";
  // It became the toast icon.
  FakeSystem fake;
  _windows_toast("t", "b", fake.system(w.root / "tmp"));
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0], toast_argv("t", "b", "file://" + path.string()));
  // The folder is not created on demand: the temporary file cannot be opened, and that turns into
  // the exception.
  EXPECT_THROW(install_toast_icon("x", w.root / "no such folder"), std::exception);
}

TEST(MacNotify, CentreFirstThenOsascript) {
  struct Case {
    const char* name;
    bool has_centre, accepts, lists;
    bool fallback, removed;
  };
  // The "no centre" row keeps accepts false as well, because the expected waits below are derived
  // from accepts alone.
  const Case cases[] = {
      {"listed", true, true, true, false, false},
      {"delivered but not listed", true, true, false, true, true},
      {"centre refuses", true, false, false, true, false},
      {"no centre", false, false, false, true, false},
  };
  // Both texts exceed their limits of 200 and 400 characters, so the cuts show in what is
  // delivered.
  const std::string title(300, 'T'), body(500, 'b'), id = "Tessarine.1766269939.123";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.has_centre = c.has_centre;
    fake.accepts = c.accepts;
    fake.lists = c.lists;
    _mac_notify(title, body, fake.system("/tmp"));
    if (c.has_centre) {
      ASSERT_EQ(fake.delivered.size(), 1u);
      EXPECT_EQ(fake.delivered[0], (std::array<std::string, 3>{std::string(200, 'T'), std::string(400, 'b'), id}));
    }
    // Comparing doubles exactly works here, since both sides come from the same literal 0.35.
    EXPECT_EQ(fake.waits, c.accepts ? std::vector<double>{0.35} : std::vector<double>{});
    EXPECT_EQ(fake.removed, c.removed ? std::vector<std::string>{id} : std::vector<std::string>{});
    // The expected command is built from the uncut texts; osascript_notify_argv() applies the same
    // limits, so it equals the one made from texts cut beforehand.
    EXPECT_EQ(fake.runs, c.fallback ? std::vector<std::vector<std::string>>{osascript_notify_argv(title, body)}
                                    : std::vector<std::vector<std::string>>{});
  }
  EXPECT_EQ(_mac_notification_id(1766269939.5), "Tessarine.1766269939.500");
  EXPECT_EQ(_mac_notification_id(1766269939.0), "Tessarine.1766269939.000");
}

TEST(OsText, Utf16BothWays) {
  // The literal with the stray byte is split because "b" is a hex digit and would be read as part
  // of the escape before it.
  const std::pair<std::string, std::u16string> cases[] = {
      {"A", u"A"},
      {"Zo\xC3\xAB", u"Zo\u00EB"},
      {"\xE2\x9C\x93", u"\u2713"},
      {"\xF0\x9F\x8E\xA4", u"\U0001F3A4"},  // a surrogate pair
      {"a\xFF"
       "b",
       u"a\uFFFD"
       "b"},                // a stray byte
      {"\xC3", u"\uFFFD"},  // cut short
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(utf8_to_utf16(utf8), utf16) << utf8;
    // A replacement character no longer tells which bytes it stood for, so those cases are checked
    // in one direction only.
    if (utf16.find(u'\uFFFD') == std::u16string::npos) {
      EXPECT_EQ(utf16_to_utf8(utf16), utf8);
    }
  }
  // A high surrogate without its partner becomes U+FFFD, and the "x" after it is kept.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");  // unpaired
}

TEST(OsText, EnvironmentExpansion) {
  const std::map<std::string, std::string> env = {
      {"USERPROFILE", "C:\\Users\\Zo\xC3\xAB"}, {"A", "1"}, {"B", "2"}, {"LOOP", "%A%"}};
  const EnvLookup lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Names that are not found, a single percent sign and an empty pair stay as written. In "%A%%B%"
  // the second and third signs close one name and open the next, which gives 12.
  const std::pair<const char*, const char*> cases[] = {
      {"%USERPROFILE%\\Documents", "C:\\Users\\Zo\xC3\xAB\\Documents"},
      {"%UNDEFINED%\\Documents", "%UNDEFINED%\\Documents"},
      {"%A%%B%", "12"},
      {"x%A%y%B%z", "x1y2z"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"%LOOP%", "%A%"},  // a value is not expanded again
      {"D:\\Docs", "D:\\Docs"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_env_vars(in, lookup), out) << in;
}

// Loopback only. A connected socket hears its peer alone and says which port a datagram
// came from; the route's source address is read back without sending anything.
TEST(UdpSocket, AConnectedSocketHearsOnlyItsPeer) {
  // Port 0 lets the system pick free ports, so the test does not collide with other programs;
  // port() tells which ones it got.
  UdpSocket me("127.0.0.1", 0), peer("127.0.0.1", 0), stranger("127.0.0.1", 0);
  ASSERT_TRUE(me.connect("127.0.0.1", peer.port()));
  EXPECT_EQ(me.local_ip(), "127.0.0.1");
  // The exchange further down also shows that this failed attempt leaves the first connection in
  // place.
  EXPECT_FALSE(me.connect("not an address", 1));
  std::string got, from;
  int from_port = 0;
  EXPECT_EQ(me.recv_from(got, from, 64, 0, &from_port), UdpSocket::Recv::timeout);  // nothing queued
  // The stranger sends first, so if its datagram were let in it would be at the head of the queue
  // and arrive instead of "hello".
  ASSERT_TRUE(stranger.send_to("127.0.0.1", me.port(), "not for you"));
  ASSERT_TRUE(peer.send_to("127.0.0.1", me.port(), "hello"));
  ASSERT_EQ(me.recv_from(got, from, 64, 2, &from_port), UdpSocket::Recv::data);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(from_port, peer.port());
  EXPECT_EQ(me.recv_from(got, from, 64, 0.2), UdpSocket::Recv::timeout) << "the stranger's datagram got in";
  ASSERT_TRUE(me.send("back", false));
  ASSERT_EQ(peer.recv_from(got, from, 64, 2, &from_port), UdpSocket::Recv::data);
  EXPECT_EQ(got, "back");
  EXPECT_EQ(from_port, me.port());
  EXPECT_TRUE(me.allow_broadcast());
}

TEST(SleepBlocker, StartStop) {
  SleepBlocker b;
  EXPECT_FALSE(b.stop());  // stopping an idle blocker is harmless
  if (!b.start()) GTEST_SKIP() << "no logind on this machine: the blocker reports false and the program runs on";
  EXPECT_TRUE(b.active());
  // Starting twice is not counted: the single stop() below ends it, and the one after that finds
  // nothing to stop.
  EXPECT_TRUE(b.start());  // no second inhibitor
  auto list = run_child({"systemd-inhibit", "--list", "--no-pager"}, 5, true);
  ASSERT_TRUE(list);
  EXPECT_NE(list->out.find("Tessarine"), std::string::npos);
  EXPECT_TRUE(b.stop());
  EXPECT_FALSE(b.stop());
}

// Many starts at once make one run; a stop wakes a long pause; the thread of an ended run leaves
// while the next run goes on; the threads are named, counted and know they are inside.
TEST(Run, StartsStopsAndCountsItsThreads) {
  platform::Run run;
  std::atomic<int> started{0};
  std::vector<std::thread> racers;
  // start() yields a value for the caller that began the run and none for the others, so the sum
  // over eight racing threads has to be 1.
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { started += run.start().has_value(); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(started.load(), 1);
  const unsigned first = run.generation();
  ASSERT_TRUE(run.live(first));

  std::promise<std::string> name;
  std::atomic<bool> inside{false}, left_live{true};
  run.spawn("run-test", [&, first] {
    char got[16] = {0};
    pthread_getname_np(pthread_self(), got, sizeof got);
    name.set_value(got);
    inside = run.inside();
    // The pause of 600 seconds is far longer than the 20 allowed for wait_idle(), so an ended
    // thread means that stop() woke it. It gets false because its generation is over.
    left_live = run.pause(600, first);
  });
  // Waiting for the name also makes sure that the thread is running before it is counted.
  EXPECT_EQ(name.get_future().get(), "run-test");
  EXPECT_EQ(run.threads(), 1u);
  EXPECT_FALSE(run.inside());

  run.stop();
  // The new run begins without waiting for the old thread. That thread has to leave by its own
  // generation number, although a run is live again.
  ASSERT_TRUE(run.start().has_value());
  EXPECT_TRUE(run.wait_idle(20));
  EXPECT_EQ(run.threads(), 0u);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(left_live);
  EXPECT_FALSE(run.live(first));
  EXPECT_TRUE(run.live(run.generation()));
}

// The usual owner: its threads hold it, so the last of them may destroy it and its run on the
// way out (the address sanitizer sees a use after that).
TEST(Run, LastThreadMayDestroyTheOwner) {
  struct Owner {
    platform::Run run;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> seen = owner;
  const unsigned gen = *owner->run.start();
  std::promise<void> waiting;
  // The lambda holds a shared_ptr to the owner, so the owner can be destroyed on this very thread
  // when the lambda goes away.
  owner->run.spawn("run-test", [self = owner, &waiting, gen] {
    waiting.set_value();
    self->run.pause(600, gen);
  });
  // Makes sure the thread has begun before the run is stopped and the test gives up its own
  // reference.
  waiting.get_future().wait();
  owner->run.stop();
  owner.reset();
  // There is no thread handle to join, so the weak pointer is polled for up to 2000 × 10 ms, 20
  // seconds.
  for (int i = 0; i < 2000 && !seen.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace tess::platform
