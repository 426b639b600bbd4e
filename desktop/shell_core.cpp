/*
 * Holds the parts of the desktop shell that need no window toolkit: choosing the shell's folder,
 * remembering the window frame, the menu table and title text, the decision whether the window may
 * close, the crash and trace logs, and a small HTTP client for the service on 127.0.0.1. Much of
 * it is plain functions that take the system, the environment or the callbacks as arguments, so a
 * caller can exercise one system's rules on another. The shared state is the folder choice, made
 * on first use under one mutex that the log writers also take. Control over closing rests with
 * closing_guard, which works through the GuardOps callbacks and reports whether the window may go.
 */
#include "desktop/shell_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/thread_annotations.h"

namespace tess::desktop {
namespace {

Mutex shell_files_mutex;  // guards the folder choice and the appends to crash.log and trace.log
fs::path SHELL_DIR GUARDED_BY(shell_files_mutex);
// A flag of its own rather than a test for an empty path, so that a folder set by a test stands
// whatever its value.
bool SHELL_DIR_SET GUARDED_BY(shell_files_mutex) = false;

// The buffer is larger than the 16 bytes Linux allows a thread name, so the call does not fail for
// lack of room.
std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

// Callers hold shell_files_mutex, so records from two threads do not mix. The stream has no
// exceptions enabled, so a file that cannot be opened loses the text silently.
void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

// Gives nothing for a missing key, a non-integer or a number beyond a million either way. 600.0 is
// refused too, because the parser stores it as a float. The bound is checked before the cast to
// int, and it keeps sums such as x + width far from overflow.
std::optional<int> int_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<long long>();
  if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------- folder

fs::path shell_dir_for(Os os, const platform::EnvLookup& env) {
  // A variable that is set but empty counts as unset, so an empty XDG_CONFIG_HOME falls through to
  // HOME instead of giving a relative path.
  auto nonempty = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  switch (os) {
    case Os::windows:
      if (auto a = nonempty("APPDATA")) return platform::path_from_utf8(*a) / SHELL_FOLDER;
      return {};
    case Os::mac:
      if (auto h = nonempty("HOME")) return fs::path(*h) / "Library" / "Application Support" / SHELL_FOLDER;
      return {};
    case Os::unix_like:
      // Per-user state goes where the desktop conventions put it, not loose in the home folder.
      if (auto x = nonempty("XDG_CONFIG_HOME")) return fs::path(*x) / SHELL_FOLDER;
      if (auto h = nonempty("HOME")) return fs::path(*h) / ".config" / SHELL_FOLDER;
      return {};
  }
  return {};
}

// The first call settles the folder for the rest of the run; later changes to the environment have
// no effect. When the system's variables give nothing, the data folder takes its place. A failure
// to create the folder is ignored here and shows up when a file in it is written.
const fs::path& shell_dir() {
  MutexLock hold(shell_files_mutex);
  if (!SHELL_DIR_SET) {
    SHELL_DIR = shell_dir_for(THIS_OS, platform::env_text);
    if (SHELL_DIR.empty()) SHELL_DIR = core::data_dir();
    std::error_code ec;
    fs::create_directories(SHELL_DIR, ec);
    SHELL_DIR_SET = true;
  }
  return SHELL_DIR;
}

// Setting the flag makes shell_dir() skip both the environment and the creation of the folder, so
// the caller provides a folder that exists.
void set_shell_dir_for_tests(const fs::path& dir) {
  MutexLock hold(shell_files_mutex);
  SHELL_DIR = dir;
  SHELL_DIR_SET = true;
}

// Moves the shell's own files out of the old folder and then removes that folder if nothing else
// is in it. It can run at each start: once the old folder is gone, it returns at the first check.
void adopt_old_folder(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec)) return;
  fs::create_directories(new_dir, ec);
  for (const char* name : {WINDOW_FILE, CRASH_FILE, TRACE_FILE}) {
    const fs::path from = old_dir / name, to = new_dir / name;
    // A file already in the new folder wins, and the old one stays where it is. A rename can also
    // fail, for example across file systems; the leftover file then keeps the old folder from
    // being removed below.
    if (fs::exists(from, ec) && !fs::exists(to, ec)) fs::rename(from, to, ec);
  }
  bool only_ds_store = true;
  for (const auto& entry : fs::directory_iterator(old_dir, ec))
    if (entry.path().filename() != ".DS_Store") only_ds_store = false;
  if (ec || !only_ds_store) return;
  // The directory goes last, because fs::remove deletes a directory only when it is empty.
  fs::remove(old_dir / ".DS_Store", ec);
  fs::remove(old_dir, ec);
}

// ---------------------------------------------------------------- window frame

std::optional<Frame> parse_frame(const std::string& text) {
  // With false as the third argument the parser reports bad text as a discarded value instead of
  // throwing, and a discarded value is not an object.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto x = int_member(j, "x"), y = int_member(j, "y"), w = int_member(j, "width"), h = int_member(j, "height");
  // The four numbers are required, and a window smaller than 600 by 400 is refused as a whole
  // rather than enlarged. The maximized flag is optional and stays false when absent or not a
  // boolean.
  if (!x || !y || !w || !h || *w < 600 || *h < 400) return std::nullopt;
  Frame f{*x, *y, *w, *h, false};
  if (auto it = j.find("maximized"); it != j.end() && it->is_boolean()) f.maximized = it->get<bool>();
  return f;
}

// The keys must match those parse_frame reads, or a saved frame is rejected at the next start.
std::string frame_text(const Frame& f) {
  return to_json_text(
      Json{{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height}, {"maximized", f.maximized}});
}

// Asks that enough of the window be visible to grab it: more than 40 units across, and a top edge
// less than 20 above the area and more than 40 from its bottom. In an area at 0,0 of 1920 by 1080,
// a window 1000 wide passes at x = -959 but not at -960, where its right edge is exactly 40.
bool on_screen_windows(const Frame& f, const Rect& v) {
  return f.x + f.width > v.x + 40 && f.x < v.x + v.width - 40 && f.y + 20 > v.y && f.y < v.y + v.height - 40;
}

bool on_screen_mac(const Frame& f, const std::vector<Rect>& screens) {
  if (screens.empty()) return false;
  // Turns y, counted down from the top of the first screen, into a height counted up from its
  // bottom, the way the screen rectangles are given. So the first entry must be the reference
  // screen. On a 900 high screen at 0,0, y = 100 gives top 800, which passes; y = 860 gives 40,
  // which does not.
  const int top = screens.front().height - f.y;
  for (const Rect& s : screens)
    if (f.x + f.width > s.x + 40 && f.x < s.x + s.width - 40 && s.y + 40 < top && top <= s.y + s.height + 20)
      return true;
  return false;
}

// One monitor must satisfy the test by itself; slivers on two neighbours are not added up. An
// empty list gives false.
bool on_screen_monitors(const Frame& f, const std::vector<Rect>& monitors) {
  for (const Rect& m : monitors)
    if (on_screen_windows(f, m)) return true;
  return false;
}

// A missing, unreadable, malformed or off-screen frame gives the same empty result, so the caller
// has a single case in which to use its default.
std::optional<Frame> load_frame(const fs::path& file, const std::function<bool(const Frame&)>& on_screen) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads at most 64 KiB, so a damaged, huge file cannot fill memory. gcount then trims the buffer
  // to what was read; without that, trailing zero bytes would make the JSON invalid.
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto f = parse_frame(text);
  if (!f || !on_screen(*f)) return std::nullopt;
  return f;
}

void save_frame(const fs::path& file, const Frame& f) {
  settings::write_file_atomic(file, frame_text(f));
}

// ---------------------------------------------------------------- menu

const std::vector<MenuItem>& menu_tree() {
  using K = ItemKind;
  // Built once, so the returned reference stays valid for the run. Rows of one submenu stand
  // together, in display order. For sort and size rows the sixth field repeats the argument of the
  // script, so the two must be changed together. The scripts call functions of the page, and
  // renaming one there means changing its row here.
  static const std::vector<MenuItem> tree = {
      {"File", nullptr, "New show", K::page, "fileNew()", nullptr, "Ctrl+N", false},
      {"File", nullptr, "Open\u2026", K::page, "fileOp('/show/open')", nullptr, "Ctrl+O", false},
      {"File", nullptr, "Save", K::page, "fileOp('/show/save')", nullptr, "Ctrl+S", false},
      {"File", nullptr, "Save As\u2026", K::page, "fileOp('/show/saveas')", nullptr, "Ctrl+Shift+S", false},
      {"File", nullptr, nullptr, K::separator, nullptr, nullptr, nullptr, false},
      {"File", nullptr, "Export timeline (CSV)\u2026", K::page, "exportCsv()", nullptr, nullptr, false},
      {"File", nullptr, "Print channel sheet\u2026", K::page, "printSheet()", nullptr, "Ctrl+P", false},
      {"File", nullptr, "Print channel sheet by rack\u2026", K::page, "printSheet('rack')", nullptr, nullptr, false},
      {"File", nullptr, nullptr, K::separator, nullptr, nullptr, nullptr, false},
      {"File", nullptr, "Exit", K::exit, nullptr, nullptr, nullptr, false},
      {"View", "Sort", "Custom (drag)", K::sort, "setSort('custom')", "custom", "S", false},
      {"View", "Sort", "Free space", K::sort, "setSort('free')", "free", nullptr, false},
      {"View", "Sort", "Problems first", K::sort, "setSort('problems')", "problems", nullptr, false},
      {"View", "Sort", "Alerts first", K::sort, "setSort('alert')", "alert", nullptr, false},
      {"View", "Sort", "Name", K::sort, "setSort('name')", "name", nullptr, false},
      {"View", "Sort", "Device", K::sort, "setSort('device')", "device", nullptr, false},
      {"View", "Sort", "RF low\u2192high", K::sort, "setSort('rf')", "rf", nullptr, false},
      {"View", "Sort", "Battery low\u2192high", K::sort, "setSort('batt')", "batt", nullptr, false},
      {"View", "Card size", "Small", K::size, "setSize('s')", "s", "Z", false},
      {"View", "Card size", "Medium", K::size, "setSize('m')", "m", nullptr, false},
      {"View", "Card size", "Large", K::size, "setSize('l')", "l", nullptr, false},
      {"View", "Card size", "Auto-fit (fill screen)", K::size, "setSize('a')", "a", nullptr, false},
      {"View", nullptr, nullptr, K::separator, nullptr, nullptr, nullptr, false},
      {"View", nullptr, "Hidden cards\u2026", K::page, "openHidden()", nullptr, nullptr, false},
      {"View", nullptr, nullptr, K::separator, nullptr, nullptr, nullptr, false},
      {"View", nullptr, "Event log\u2026", K::page, "openEventLog()", nullptr, nullptr, false},
      {"Settings", nullptr, "Demo mode", K::demo, "toggleDemo(!LAST.demo)", nullptr, "D", false},
      {"Settings", nullptr, "Ask to reload last show", K::prompt, "setStartupPrompt(!LAST.startup_prompt)", nullptr,
       nullptr, false},
      {"Settings", nullptr, nullptr, K::separator, nullptr, nullptr, nullptr, false},
      {"Settings", nullptr, "Sennheiser and G3\u2026", K::page, "openSenn()", nullptr, nullptr, false},
      {"Settings", nullptr, "Paired apps\u2026", K::page, "appsdlg.showModal()", nullptr, nullptr, false},
      {"Help", nullptr, "User Guide", K::page, "openDoc('guide')", nullptr, nullptr, false},
      {"Help", nullptr, "Keyboard shortcuts", K::page, "openKeys()", nullptr, "?", false},
      {"Help", nullptr, "Report a problem\u2026", K::page, "probdlg.showModal()", nullptr, nullptr, false},
      {"Help", nullptr, "Privacy Policy", K::page, "openDoc('privacy')", nullptr, nullptr, false},
      {"Help", nullptr, "License (EULA)", K::page, "openDoc('eula')", nullptr, nullptr, false},
      {"Help", nullptr, nullptr, K::separator, nullptr, nullptr, nullptr, true},
      {"Help", nullptr, "About Tessarine", K::page, "openAbout()", nullptr, nullptr, true},
  };
  return tree;
}

const std::vector<const char*>& menu_names() {
  // Must spell the names exactly as the first field of the menu_tree rows does.
  static const std::vector<const char*> names = {"File", "View", "Settings", "Help"};
  return names;
}

// Empty text means no state yet and gives an empty object; text that is not a JSON object gives
// nothing, so a caller can tell the two apart.
std::optional<Json> parse_menu_state(const std::string& text) {
  if (text.empty()) return Json::object();
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Zero, an empty string, an empty list and an empty object count as false, like a missing key or
// null. The string "0" is not empty and so counts as true.
bool truthy(const Json& state, const char* key) {
  auto it = state.find(key);
  if (it == state.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

std::string text_of(const Json& state, const char* key) {
  auto it = state.find(key);
  return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts both kinds of slash on any system, since the path comes as plain text:
// C:\shows\tour.json and /shows/tour.json both give tour.json. A path that ends in a slash gives
// an empty name.
std::string file_name_of(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The star for unsaved changes needs a file name to stand before; without one the title is just
// the program and version. With /shows/tour.json and dirty set, it starts with "*tour.json".
std::string shell_title(const Json& state) {
  const std::string base = std::string("Tessarine v") + VERSION;
  const std::string file = text_of(state, "file");
  if (file.empty()) return base;
  return (truthy(state, "dirty") ? "*" : "") + file_name_of(file) + " \u2013 " + base;
}

// ---------------------------------------------------------------- closing guard

std::string show_name(const std::optional<std::string>& file) {
  if (!file || file->empty()) return "this show";
  return file_name_of(*file);
}

std::string save_question(Os os, const std::string& name) {
  return "Save changes to " + name + (os == Os::windows ? " before exiting?" : " before quitting?");
}

// True lets the window close, false keeps it open. The closing flag goes up before any other work
// and comes down only when the user backs out, so other code can see a close in progress. An
// unexpected exception is logged and answered with true, because a failing check must not leave a
// window that cannot be closed.
bool closing_guard(const GuardOps& ops, std::atomic<bool>& closing) {
  try {
    closing = true;
    try {
      // Has its own try, so a frame that cannot be saved does not skip the autosave and the
      // question below.
      ops.save_frame();
    } catch (...) {
      ops.crash("save_window_geometry", current_failure());
    }
    // The service belongs to another running copy, so its show is not this window's to save or ask
    // about.
    if (ops.attached) return true;
    try {
      ops.autosave();
    } catch (...) {
      // A failed autosave is only noted; the user is still asked about unsaved changes.
      dbg("closing autosave");
    }
    if (!ops.dirty()) return true;
    const auto file = ops.current_file();
    switch (ops.ask(show_name(file))) {
      case Answer::discard:
        return true;
      case Answer::save: {
        auto path = file;
        // A show without a file needs a place first. Leaving the dialog without a path falls
        // through to the same end as Cancel, so the window stays open.
        if (!path) path = ops.save_dialog();
        if (path) {
          // The forced autosave above already holds the show, whatever this save does.
          ops.save_to(*path);
          return true;
        }
        break;
      }
      case Answer::cancel:
        break;
    }
    closing = false;
    return false;
  } catch (...) {
    ops.crash("closing_guard", current_failure());
    return true;
  }
}

// ---------------------------------------------------------------- crash log and trace

std::string crash_record(const std::string& place, double unix_time, const std::string& what) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%.1f", unix_time);
  std::string out = "\n--- " + place + " @ " + stamp + " ---\n";
  if (!what.empty()) out += what + (what.back() == '\n' ? "" : "\n");
  return out;
}

void crash(const std::string& place, const std::string& what) {
  try {
    // shell_dir() takes the same mutex, so it has to finish before the lock below; the other order
    // would lock it twice in one thread.
    const fs::path file = shell_dir() / CRASH_FILE;
    MutexLock hold(shell_files_mutex);
    append(file, crash_record(place, core::wall_seconds(), what));
  } catch (...) {
    // The crash log is the last resort: nothing is left to tell.
  }
}

// Meant for use inside a catch block or the terminate handler, where an exception is current;
// elsewhere it returns an empty string. Rethrowing is the way to get from the opaque pointer to
// the exception's type and message.
std::string current_failure() {
  auto e = std::current_exception();
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("std::exception: ") + x.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool trace_on() {
  const char* v = std::getenv("TESSARINE_TRACE");
  return v && std::string(v) == "1";
}

std::string trace_line(double unix_time, const std::string& thread, const std::string& message) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%.2f", unix_time);
  return std::string(stamp) + " " + thread + " " + message + "\n";
}

void trace(const std::string& message) {
  // Checked first, so that with tracing off no folder is created and no lock is taken.
  if (!trace_on()) return;
  try {
    const fs::path file = shell_dir() / TRACE_FILE;
    MutexLock hold(shell_files_mutex);
    append(file, trace_line(core::wall_seconds(), thread_name(), message));
  } catch (...) {
    // tracing never stops the shell
  }
}

void install_thread_failure_handler() {
  // The static initialiser runs once, so a second call does nothing. Installing the handler again
  // would make previous point to this same handler, which would then call itself without end.
  static std::terminate_handler previous = std::set_terminate([] {
    crash("THREAD " + thread_name(), current_failure());
    if (previous) previous();
    // A terminate handler must not return, and previous may be null.
    std::abort();
  });
}

// ---------------------------------------------------------------- Windows

bool webview2_present(Os os,
                      const std::function<std::optional<std::string>(const std::string&, const std::string&)>& read) {
  if (os != Os::windows) return true;
  const std::string k = WEBVIEW2_KEY;
  for (const std::string& key : {"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + k,
                                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\" + k, "HKEY_CURRENT_USER\\Software\\" + k}) {
    auto pv = read(key, "pv");
    if (pv && !pv->empty() && *pv != "0.0.0.0") return true;
  }
  return false;
}

std::string webview2_missing_text() {
  return "Tessarine needs the Microsoft Edge WebView2 runtime, which is not installed on this PC.\n\n"
         "Click OK to open Microsoft's free download page. Install the Evergreen WebView2 Runtime, then start "
         "Tessarine again.";
}

std::optional<std::string> firewall_prompt_text(const std::optional<Json>& state) {
  if (!state || !state->is_object()) return std::nullopt;
  // Asks only on an explicit false. A state without ok, or with ok of another type, does not count
  // as blocked, so no prompt appears on unclear data.
  if (auto ok = state->find("ok"); ok == state->end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  auto join = [](const Json& list) {
    std::string out;
    if (!list.is_array()) return out;
    for (const auto& n : list)
      if (n.is_string()) out += (out.empty() ? "" : " + ") + n.get<std::string>();
    return out;
  };
  // Blocked networks are named first, and missing ones only when no blocked name was found. A list
  // of Private and Public becomes "Private + Public"; entries that are not strings are skipped.
  std::string nets = join(state->value("blocked", Json::array()));
  if (nets.empty()) nets = join(state->value("missing", Json::array()));
  if (nets.empty()) nets = "this";
  return "Windows Firewall is blocking phones from reaching Tessarine on " + nets +
         " networks, so the Pair a phone QR will not connect.\n\n"
         "Allow Tessarine through the firewall now? Windows will ask for admin approval.";
}

// ---------------------------------------------------------------- the service

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open. The socket
// stays non-blocking, so callers poll before they read or write.
int connect_local(int port, double timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A non-blocking connect normally reports EINPROGRESS while it is still under way; other
    // errors are final.
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means the attempt has ended, not that it worked: a refused connection wakes poll
    // too. SO_ERROR holds the real outcome. A timeout of 0.3 s becomes 300 ms here.
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

bool port_accepts(int port, double timeout_s) {
  const int fd = connect_local(port, timeout_s);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Tries at least once, even with a limit of zero. The limit is checked between attempts, so the
// call can overrun it by about one pause and one attempt. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
bool wait_for_port(int port, double limit_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (true) {
    if (port_accepts(port, 0.3)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The path goes into the request as it stands, so it must already be encoded. The deadline is
// taken before connecting, so connecting, sending and receiving share one timeout.
std::optional<std::pair<int, std::string>> local_get(int port, const std::string& path, double timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  const int fd = connect_local(port, timeout_s);
  if (fd < 0) return std::nullopt;
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::string in;
  size_t sent = 0;
  bool ok = true;
  while (ok) {
    // Worked out afresh in each round, so a peer that sends a few bytes at a time cannot extend
    // the total.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    // Waits to write until the whole request is out, then waits to read. A send may take only part
    // of the request, and sent marks where the next one goes on.
    pollfd p{fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      ok = false;
      break;
    }
    if (sent < req.size()) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
      // SIGPIPE that would end the process.
      const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        ok = false;
      else
        sent += static_cast<size_t>(n);
      continue;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    // Zero is the normal end: the request asked for Connection: close, so the peer's closing marks
    // the end of the reply and no length header is read.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > 8 * 1024 * 1024) ok = false;  // nothing asked for is this large
  }
  ::close(fd);
  // Twelve bytes are the nine of "HTTP/1.1 " plus three status digits, which the loop below reads:
  // for 200 the code goes 2, 20, 200.
  if (!ok || in.compare(0, 9, "HTTP/1.1 ") != 0 || in.size() < 12) return std::nullopt;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (in[i] < '0' || in[i] > '9') return std::nullopt;
    code = code * 10 + (in[i] - '0');
  }
  const auto body = in.find("\r\n\r\n");
  // The body is what follows the first blank line, with chunk sizes left in; a reply without that
  // blank line gives an empty body.
  return std::make_pair(code, body == std::string::npos ? std::string() : in.substr(body + 4));
}

bool is_tessarine(int port) {
  auto r = local_get(port, "/status", 3.0);
  if (!r || r->first != 200) return false;
  // A chunked reply keeps its JSON between the size lines; the version key is found either way.
  return r->second.find("\"version\"") != std::string::npos;
}

// OK needs both results. True and false give "test: FAIL | status200 True | port_freed False".
std::string test_line(bool status200, bool port_freed) {
  auto tf = [](bool b) { return b ? "True" : "False"; };
  return std::string("test: ") + (status200 && port_freed ? "OK" : "FAIL") + " | status200 " + tf(status200) +
         " | port_freed " + tf(port_freed);
}

std::string page_address(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?shell=1";
}

}  // namespace tess::desktop
