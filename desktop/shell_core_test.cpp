/*
 * Checks the window logic by passing in the environment, registry, monitors and closing steps as
 * lambdas or plain values, so no window or particular system is needed. Tables of cases feed one
 * loop, and the case's label or input is printed on failure. File checks work in a temporary
 * folder through the two small helpers below, and the crash log check redirects the shell folder
 * before anything is written. The menu check reads the page's own sources from the source tree,
 * which ties the C++ menu to the JavaScript it calls.
 */
#include "desktop/shell_core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/data_folder.h"
#include "tests/support/server_process.h"

namespace tess::desktop {
namespace {

using tess::testing::TempDir;

// Binary mode keeps the bytes as given, which the garbage frame case needs. The temporary stream
// closes at the end of the statement, so the text is on disk before the next read.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// A file that can't be opened reads as empty text rather than failing, so a caller that needs the
// file must check for that itself.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellFolder, EachSystemsPlace) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so the later edits to the map are seen without building a new
  // lookup.
  auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  env = {{"HOME", "/home/fo"}};
  EXPECT_EQ(shell_dir_for(Os::unix_like, lookup), fs::path("/home/fo/.config/Varnel Deck"));
  EXPECT_EQ(shell_dir_for(Os::mac, lookup), fs::path("/home/fo/Library/Application Support/Varnel Deck"));
  // HOME alone is no answer for Windows: without APPDATA the result is an empty path, not a guess.
  EXPECT_EQ(shell_dir_for(Os::windows, lookup), fs::path());
  env["XDG_CONFIG_HOME"] = "/cfg";
  env["APPDATA"] = "/appdata";
  EXPECT_EQ(shell_dir_for(Os::unix_like, lookup), fs::path("/cfg/Varnel Deck"));
  EXPECT_EQ(shell_dir_for(Os::windows, lookup), fs::path("/appdata/Varnel Deck"));
  // A variable that is set but empty counts as unset, so the path falls back to HOME.
  env["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(shell_dir_for(Os::unix_like, lookup), fs::path("/home/fo/.config/Varnel Deck"));
}

// Runs the move twice over the same pair of folders: first with a name clash that must keep the
// old folder alive, then with the clash removed.
TEST(ShellFolder, AdoptsTheOldFolderOnce) {
  TempDir t;
  const fs::path old = t.path / "old", now = t.path / "new";
  fs::create_directories(old);
  fs::create_directories(now);
  write(old / "window.json", "old frame");
  write(old / "crash.log", "old crashes");
  write(old / ".DS_Store", "x");
  write(now / "crash.log", "new crashes");
  adopt_old_folder(old, now);
  EXPECT_EQ(read(now / "window.json"), "old frame");
  EXPECT_EQ(read(now / "crash.log"), "new crashes");  // one already there is kept
  EXPECT_TRUE(fs::exists(old / "crash.log"));         // so the old folder stays
  // With only .DS_Store beside it, the old folder goes.
  fs::remove(old / "crash.log");
  // window.json left in the first call, so .DS_Store is all that remains and must not hold the
  // folder back.
  adopt_old_folder(old, now);
  EXPECT_FALSE(fs::exists(old));
}

TEST(WindowFrame, ParseAndScreens) {
  struct Case {
    const char* what;
    std::string text;
    bool used;
  };
  const std::vector<Rect> one = {{0, 0, 1920, 1080}};
  // The edge cases sit one pixel apart: a frame 900 wide at x -859 ends at 41 and is used, at -860
  // it ends at 40 and is refused. Likewise y 1040 on a 1080 screen leaves a strip of 40, which is
  // too little.
  const std::vector<Case> cases = {
      {"good", R"({"x": 100, "y": 80, "width": 900, "height": 650, "maximized": false})", true},
      {"too narrow", R"({"x": 100, "y": 80, "width": 500, "height": 900, "maximized": false})", false},
      {"too low", R"({"x": 100, "y": 80, "width": 900, "height": 399})", false},
      {"garbage", "\x01\xff not json", false},
      {"array", "[1, 2, 3, 4]", false},
      {"text numbers", R"({"x": "1", "y": 0, "width": 900, "height": 650})", false},
      {"fractions", R"({"x": 1.5, "y": 0, "width": 900, "height": 650})", false},
      {"huge", R"({"x": 1e300, "y": 0, "width": 900, "height": 650})", false},
      {"on a screen no longer there", R"({"x": 2400, "y": 100, "width": 900, "height": 650})", false},
      {"left edge just visible", R"({"x": -859, "y": 0, "width": 900, "height": 650})", true},
      {"left edge hidden", R"({"x": -860, "y": 0, "width": 900, "height": 650})", false},
      {"title bar above the screen", R"({"x": 10, "y": -20, "width": 900, "height": 650})", false},
      {"bottom strip only", R"({"x": 10, "y": 1040, "width": 900, "height": 650})", false},
  };
  TempDir t;
  for (const auto& c : cases) {
    write(t.path / "window.json", c.text);
    // Parsing and the screen rule both end in nullopt, so one flag per case covers either reason
    // for refusal.
    auto f = load_frame(t.path / "window.json", [&](const Frame& f) { return on_screen_monitors(f, one); });
    EXPECT_EQ(f.has_value(), c.used) << c.what;
  }
  // The screen rule accepts everything here, so the refusal can come only from the missing file.
  EXPECT_FALSE(load_frame(t.path / "missing.json", [](const Frame&) { return true; }));
  // A second monitor to the right takes the frame that the first alone refused.
  EXPECT_TRUE(on_screen_monitors({2400, 100, 900, 650, false}, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
  // Round trip, and a maximized frame keeps its restored bounds.
  save_frame(t.path / "window.json", {120, 60, 1000, 700, true});
  auto back = parse_frame(read(t.path / "window.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::tie(back->x, back->y, back->width, back->height, back->maximized),
            std::make_tuple(120, 60, 1000, 700, true));
  // Text without "maximized" reads as false, although a default Frame has it true.
  EXPECT_FALSE(parse_frame(R"({"x": 0, "y": 0, "width": 900, "height": 650})")->maximized);
}

TEST(WindowFrame, WindowsAndMacRules) {
  // Two screens' worth of width with the origin inside: x runs from -1920 to 1920. A negative x is
  // therefore valid, while a frame at 1890 shows just 30 pixels and is refused.
  const Rect virt{-1920, 0, 3840, 1080};
  EXPECT_TRUE(on_screen_windows({-1800, 100, 900, 650, false}, virt));
  EXPECT_FALSE(on_screen_windows({1890, 100, 900, 650, false}, virt));
  EXPECT_FALSE(on_screen_windows({100, 1040, 900, 650, false}, virt));
  // macOS: origin bottom left; the frame's top edge is the first screen's height minus y.
  const std::vector<Rect> mac = {{0, 0, 1440, 900}};
  EXPECT_TRUE(on_screen_mac({100, 100, 900, 600, false}, mac));   // top edge 800
  EXPECT_FALSE(on_screen_mac({100, 880, 900, 600, false}, mac));  // top edge 20: below the bottom + 40
  EXPECT_TRUE(on_screen_mac({100, -20, 900, 600, false}, mac));   // top edge 920: within 20 above
  EXPECT_FALSE(on_screen_mac({100, -21, 900, 600, false}, mac));
  // x 1500 lies past the first screen but inside the second, which spans 1440 to 3360. An empty
  // screen list, next, accepts no frame.
  EXPECT_TRUE(on_screen_mac({1500, 100, 900, 600, false}, {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}}));
  EXPECT_FALSE(on_screen_mac({1500, 100, 900, 600, false}, {}));
}

TEST(MenuSync, TitleFromPageState) {
  const std::string v = std::string("Tessarine v") + VERSION;
  struct Case {
    const char* state;
    std::string title;
  };
  // No answer, an empty file name and a file that isn't text all give the bare title, with no star
  // even when dirty is set. The number 1 counts as dirty just as true does.
  const std::vector<Case> cases = {
      {"", v},
      {R"({"file": "", "dirty": true})", v},
      {R"({"file": "/shows/Gala.tsq", "dirty": true})", "*Gala.tsq \u2013 " + v},
      {R"({"file": "/shows/Gala.tsq", "dirty": false})", "Gala.tsq \u2013 " + v},
      {R"({"file": "C:\\Shows\\Gala.tsq", "dirty": 1})", "*Gala.tsq \u2013 " + v},
      {R"({"file": 7, "dirty": true})", v},
  };
  for (const auto& c : cases) {
    auto state = parse_menu_state(c.state);
    // Must be an ASSERT: the next line dereferences state.
    ASSERT_TRUE(state) << c.state;
    EXPECT_EQ(shell_title(*state), c.title) << c.state;
  }
  EXPECT_FALSE(parse_menu_state("not json"));
  EXPECT_FALSE(parse_menu_state("[1]"));
  // Spells the version out instead of using VERSION, so changing the version means changing this
  // text too.
  EXPECT_EQ(shell_title(Json{{"file", "/s/Gala.tsq"}, {"dirty", true}}), "*Gala.tsq \u2013 Tessarine v0.9.36");
}

// Every page function the menu calls is one the page puts on window.
TEST(MenuTree, CallsOnlyWhatThePageOffers) {
  const std::string main_js = read(fs::path(TESS_SOURCE_DIR) / "ui/src/main.js");
  ASSERT_FALSE(main_js.empty());
  std::smatch m;
  // The pattern takes the first such call and stops at the first closing brace, so the object in
  // main.js has to stay a flat list of names. A nested brace would make the match fail.
  ASSERT_TRUE(std::regex_search(main_js, m, std::regex(R"(Object\.assign\(window, \{([^}]*)\}\))")));
  std::set<std::string> offered;
  // The iterator below keeps pointing into this string, so it needs a named copy that outlives the
  // loop.
  const std::string list = m[1];
  const std::regex word(R"([A-Za-z_]+)");
  for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it) offered.insert(it->str());
  const std::string index = read(fs::path(TESS_SOURCE_DIR) / "ui/src/index.html");
  std::vector<std::string> sorts, sizes;
  int items = 0;
  for (const MenuItem& mi : menu_tree()) {
    // Builds a std::string from value, so an item of kind sort or size must not leave it null.
    if (mi.kind == ItemKind::sort) sorts.push_back(mi.value);
    if (mi.kind == ItemKind::size) sizes.push_back(mi.value);
    if (!mi.call) continue;
    ++items;
    const std::string call = mi.call;
    // Cuts at the first "(" or ".": "f(1)" gives "f", and "d.showModal()" gives "d". The latter
    // names a dialog element, so it is looked up as an id in index.html instead of among the
    // window functions.
    const std::string fn = call.substr(0, call.find_first_of("(."));
    if (call.find(".showModal()") != std::string::npos)
      EXPECT_NE(index.find("id=\"" + fn + "\""), std::string::npos) << fn;
    else
      EXPECT_TRUE(offered.count(fn)) << fn << " is not set on window by main.js";
  }
  // Counts the items that carry a call; adding or removing one means updating this number. The two
  // lists below also fix the order in which sorts and sizes appear in the menu.
  EXPECT_EQ(items, 31);
  EXPECT_EQ(sorts, (std::vector<std::string>{"custom", "free", "problems", "alert", "name", "device", "rf", "batt"}));
  EXPECT_EQ(sizes, (std::vector<std::string>{"s", "m", "l", "a"}));
}

// A scripted user and show for the closing guard. The operations append to log, so a test can
// compare the exact order of steps as well as the outcome.
struct GuardWorld {
  std::vector<std::string> log;
  bool dirty = true;
  std::optional<std::string> file = "/shows/Gala.tsq";
  Answer answer = Answer::save;
  std::optional<std::string> dialog;
  bool attached = false;
  bool frame_fails = false;
  // The lambdas hold this, so the GuardWorld must outlive the returned ops. Most fields are read
  // when a lambda runs, but attached is copied now and has to be set beforehand.
  GuardOps ops() {
    GuardOps o;
    o.attached = attached;
    o.save_frame = [this] {
      // Logged before the throw, so a failed attempt still shows in the order of steps.
      log.push_back("frame");
      if (frame_fails) throw std::runtime_error("disk full");
    };
    o.autosave = [this] { log.push_back("autosave"); };
    o.dirty = [this] { return dirty; };
    o.current_file = [this] { return file; };
    o.ask = [this](const std::string& name) {
      log.push_back("ask " + name);
      return answer;
    };
    o.save_dialog = [this] {
      log.push_back("dialog");
      return dialog;
    };
    o.save_to = [this](const std::string& p) { log.push_back("save " + p); };
    o.crash = [this](const std::string& place, const std::string&) { log.push_back("crash " + place); };
    return o;
  }
};

TEST(ClosingGuard, Flows) {
  struct Case {
    const char* what;
    std::function<void(GuardWorld&)> setup;
    bool closes;
    std::vector<std::string> log;
  };
  // Each log lists the complete sequence, so a missing, extra or reordered step fails the case.
  // The autosave comes before the question, which means even a cancelled close has made one.
  const std::vector<Case> cases = {
      {"clean show closes after the autosave", [](GuardWorld& w) { w.dirty = false; }, true, {"frame", "autosave"}},
      {"save to the open file",
       [](GuardWorld&) {},
       true,
       {"frame", "autosave", "ask Gala.tsq", "save /shows/Gala.tsq"}},
      {"discard", [](GuardWorld& w) { w.answer = Answer::discard; }, true, {"frame", "autosave", "ask Gala.tsq"}},
      {"cancel keeps the window",
       [](GuardWorld& w) { w.answer = Answer::cancel; },
       false,
       {"frame", "autosave", "ask Gala.tsq"}},
      {"save without a file asks where",
       [](GuardWorld& w) {
         // With no file the question says "this show" and saving needs the dialog; leaving dialog
         // empty, as the next case does, plays a cancelled one.
         w.file.reset();
         w.dialog = "/s/New.tsq";
       },
       true,
       {"frame", "autosave", "ask this show", "dialog", "save /s/New.tsq"}},
      {"save dialog cancelled keeps the window",
       [](GuardWorld& w) { w.file.reset(); },
       false,
       {"frame", "autosave", "ask this show", "dialog"}},
      {"a window on another copy writes no show", [](GuardWorld& w) { w.attached = true; }, true, {"frame"}},
      {"frame failure is logged and closing goes on",
       [](GuardWorld& w) {
         w.frame_fails = true;
         w.dirty = false;
       },
       true,
       {"frame", "crash save_window_geometry", "autosave"}},
  };
  for (const auto& c : cases) {
    GuardWorld w;
    c.setup(w);
    std::atomic<bool> closing{false};
    EXPECT_EQ(closing_guard(w.ops(), closing), c.closes) << c.what;
    // The flag must match the result: still set when the window closes, cleared again when the
    // user cancels.
    EXPECT_EQ(closing.load(), c.closes) << c.what;
    EXPECT_EQ(w.log, c.log) << c.what;
  }
  // A failure inside the question closes the window and is recorded.
  GuardWorld w;
  GuardOps o = w.ops();
  // Replaces just this one operation; the others still write to w.log, whose last entry then shows
  // the failure was recorded.
  o.ask = [](const std::string&) -> Answer { throw std::runtime_error("no display"); };
  std::atomic<bool> closing{false};
  EXPECT_TRUE(closing_guard(o, closing));
  EXPECT_EQ(w.log.back(), "crash closing_guard");
  EXPECT_EQ(save_question(Os::windows, "Gala.tsq"), "Save changes to Gala.tsq before exiting?");
  EXPECT_EQ(save_question(Os::mac, "this show"), "Save changes to this show before quitting?");
}

TEST(CrashLog, RecordsAndTrace) {
  // The time is rounded, not cut: .26 becomes .3. An empty failure text, checked next, adds no
  // line after the header, and whole seconds still show one decimal.
  EXPECT_EQ(crash_record("closing_guard", 1766300000.26, "std::exception: boom"),
            "\n--- closing_guard @ 1766300000.3 ---\nstd::exception: boom\n");
  EXPECT_EQ(crash_record("serve_forever", 5, ""), "\n--- serve_forever @ 5.0 ---\n");
  EXPECT_EQ(trace_line(12.345, "main", "on_start"), "12.35 main on_start\n");
  TempDir t;
  // Has to come before crash() and trace(), which write into the shell folder.
  set_shell_dir_for_tests(t.path);
  crash("menu_sync", "first");
  crash("web_process", "second");
  const std::string log = read(t.path / CRASH_FILE);
  EXPECT_NE(log.find("--- menu_sync @ "), std::string::npos);
  // The first record must survive the second and stand before it, which proves the log is appended
  // to and not rewritten.
  EXPECT_LT(log.find("first"), log.find("--- web_process @ "));
  ::setenv("TESSARINE_TRACE", "yes", 1);
  // "yes" doesn't switch tracing on, and the file must not even be created.
  trace("not written");
  EXPECT_FALSE(fs::exists(t.path / TRACE_FILE));
  ::setenv("TESSARINE_TRACE", "1", 1);
  // The variable changed within the same process, so the setting can't be cached from the earlier
  // call.
  trace("menu_sync: polling");
  EXPECT_NE(read(t.path / TRACE_FILE).find(" menu_sync: polling\n"), std::string::npos);
  ::unsetenv("TESSARINE_TRACE");
}

TEST(WindowsParts, WebView2AndFirewallPrompt) {
  std::map<std::string, std::string> reg;
  // Key and value name are joined with "|" to index the map; an absent entry reads as nullopt,
  // like a missing registry value.
  auto read_reg = [&](const std::string& key, const std::string& name) -> std::optional<std::string> {
    auto it = reg.find(key + "|" + name);
    if (it == reg.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(webview2_present(Os::unix_like, read_reg));
  EXPECT_FALSE(webview2_present(Os::windows, read_reg));
  const std::string k = WEBVIEW2_KEY;
  // A version of all zeros counts as not installed. It stays in the map for the next check, so it
  // must not end the search before the user's key is tried.
  reg["HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + k + "|pv"] = "0.0.0.0";
  EXPECT_FALSE(webview2_present(Os::windows, read_reg));
  reg["HKEY_CURRENT_USER\\Software\\" + k + "|pv"] = "120.0.2210.91";
  EXPECT_TRUE(webview2_present(Os::windows, read_reg));

  EXPECT_FALSE(firewall_prompt_text(std::nullopt));
  EXPECT_FALSE(firewall_prompt_text(Json{{"ok", true}}));
  // A state without "ok" asks nothing, even when it lists a blocked network.
  EXPECT_FALSE(firewall_prompt_text(Json{{"blocked", Json::array({"Public"})}}));
  const auto both = firewall_prompt_text(Json{{"ok", false}, {"blocked", Json::array({"Public", "Private"})}});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both,
            "Windows Firewall is blocking phones from reaching Tessarine on Public + Private networks, so the Pair a "
            "phone QR will not connect.\n\nAllow Tessarine through the firewall now? Windows will ask for admin "
            "approval.");
  // With no "blocked" list the names come from "missing"; with neither, the text falls back to
  // "this".
  EXPECT_NE(firewall_prompt_text(Json{{"ok", false}, {"missing", Json::array({"Domain"})}})->find("on Domain networks"),
            std::string::npos);
  EXPECT_NE(firewall_prompt_text(Json{{"ok", false}})->find("on this networks"), std::string::npos);
}

TEST(Service, TestLineAndLocalGetOfNothing) {
  EXPECT_EQ(test_line(true, true), "test: OK | status200 True | port_freed True");
  // One failed part is enough to turn the whole line to FAIL.
  EXPECT_EQ(test_line(true, false), "test: FAIL | status200 True | port_freed False");
  EXPECT_EQ(page_address(1176), "http://127.0.0.1:1176/?shell=1");
}

}  // namespace
}  // namespace tess::desktop
