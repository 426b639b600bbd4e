// The desktop window's logic that needs no window: its folder and files, the saved frame,
// the menu tree, the title, the closing guard, the crash log and trace. Each system's window
// (GTK here) draws on it; the Windows and macOS rules sit here too, over small layers, so
// they are checked on any system.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "platform/user_registry.h"

namespace tess::desktop {

namespace fs = std::filesystem;

enum class Os { unix_like, windows, mac };
#if defined(_WIN32)
inline constexpr Os THIS_OS = Os::windows;
#elif defined(__APPLE__)
inline constexpr Os THIS_OS = Os::mac;
#else
inline constexpr Os THIS_OS = Os::unix_like;
#endif

inline constexpr const char* SHELL_FOLDER = "Varnel Deck";
inline constexpr const char* WINDOW_FILE = "window.json";
inline constexpr const char* CRASH_FILE = "crash.log";
inline constexpr const char* TRACE_FILE = "trace.log";
inline constexpr const char* BACKGROUND = "#0e1116";

// ---- folder

// The shell folder of os: Windows %APPDATA%, macOS ~/Library/Application Support, Linux
// $XDG_CONFIG_HOME (else ~/.config); "Varnel Deck" inside. Empty when nothing says where.
fs::path shell_dir_for(Os os, const platform::EnvLookup& env);
// This system's, created on first use; a fixed folder for the process.
const fs::path& shell_dir();
// Points shell_dir() elsewhere (tests).
void set_shell_dir_for_tests(const fs::path& dir);
// macOS: moves the files of the old folder (~/Varnel Deck) into the new one unless there,
// then removes the old folder when only a ".DS_Store" is left. Failures are ignored.
void adopt_old_folder(const fs::path& old_dir, const fs::path& new_dir);

// ---- window frame

struct Frame {
  int x = 0, y = 0, width = 1400, height = 900;
  bool maximized = true;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
// The frame of "window.json" text: integers x, y, width >= 600, height >= 400.
std::optional<Frame> parse_frame(const std::string& text);
std::string frame_text(const Frame& f);
// Windows: on the virtual screen (system metrics 76..79).
bool on_screen_windows(const Frame& f, const Rect& virtual_screen);
// macOS: screens with the origin at the bottom left.
bool on_screen_mac(const Frame& f, const std::vector<Rect>& screens);
// Linux: the Windows margins against each monitor (top-left origin).
bool on_screen_monitors(const Frame& f, const std::vector<Rect>& monitors);
// The saved frame when it is good and on_screen holds, else nullopt (the defaults).
std::optional<Frame> load_frame(const fs::path& file, const std::function<bool(const Frame&)>& on_screen);
// Written straight to the file; throws on failure.
void save_frame(const fs::path& file, const Frame& f);

// ---- menu

enum class ItemKind { page, sort, size, demo, prompt, exit, separator, submenu_end };
struct MenuItem {
  const char* menu;  // top-level menu
  const char* sub;   // submenu label, or nullptr
  const char* label;
  ItemKind kind;
  const char* call;   // page code run on activation
  const char* value;  // sort mode or card size
  const char* hint;   // shortcut shown (display only), or nullptr
  bool windows_only;
};
const std::vector<MenuItem>& menu_tree();
// The top-level menus in order.
const std::vector<const char*>& menu_names();

// The page's menuState() text: an empty answer is {}; nullopt when it is no JSON object.
std::optional<Json> parse_menu_state(const std::string& text);
// "Tessarine v<version>", after "<*><file name> – " when a file is open.
std::string shell_title(const Json& state);
// The last component of a path, backslashes read as slashes.
std::string file_name_of(const std::string& path);
bool truthy(const Json& state, const char* key);
std::string text_of(const Json& state, const char* key);

// ---- closing guard

enum class Answer { save, discard, cancel };
struct GuardOps {
  std::function<void()> save_frame;
  std::function<void()> autosave;  // forced
  std::function<bool()> dirty;
  std::function<std::optional<std::string>()> current_file;
  std::function<Answer(const std::string& name)> ask;
  std::function<std::optional<std::string>()> save_dialog;
  std::function<void(const std::string& path)> save_to;
  std::function<void(const std::string& place, const std::string& what)> crash;
  // A window over another running copy's service: that copy owns the show, so this one
  // writes neither an autosave nor a show file from its own state.
  bool attached = false;
};
// Whether the window may close; sets closing, and clears it again on cancel.
bool closing_guard(const GuardOps& ops, std::atomic<bool>& closing);
// The file name of the show, or "this show".
std::string show_name(const std::optional<std::string>& file);
// The save question of os.
std::string save_question(Os os, const std::string& name);

// ---- crash log and trace

// "\n--- <place> @ <unix time, one decimal> ---\n" and the failure text.
std::string crash_record(const std::string& place, double unix_time, const std::string& what);
// Appends a record to the shell folder's crash.log; never throws.
void crash(const std::string& place, const std::string& what = "");
// The failure in hand (inside a catch block) as text.
std::string current_failure();
// On when TESSARINE_TRACE is exactly "1".
bool trace_on();
// "<unix time, two decimals> <thread name> <message>"
std::string trace_line(double unix_time, const std::string& thread, const std::string& message);
void trace(const std::string& message);
// Records an exception that ends a thread as "THREAD <name>", then aborts as before.
void install_thread_failure_handler();

// ---- Windows

inline constexpr const char* WEBVIEW2_KEY = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* WEBVIEW2_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/";
// read(full key, value name) over the three keys in their order; on other systems true.
bool webview2_present(Os os,
                      const std::function<std::optional<std::string>(const std::string&, const std::string&)>& read);
std::string webview2_missing_text();
// The firewall prompt of a state that is not ok; nullopt when there is nothing to ask.
std::optional<std::string> firewall_prompt_text(const std::optional<Json>& state);

// ---- the service

// 127.0.0.1:port accepts a connection within timeout_s.
bool port_accepts(int port, double timeout_s);
// Tries every 0.1 s with a 0.3 s limit until it accepts or limit_s passed.
bool wait_for_port(int port, double limit_s);
// A GET of 127.0.0.1:port: status and body, nullopt on any failure.
std::optional<std::pair<int, std::string>> local_get(int port, const std::string& path, double timeout_s);
// The port answers /status as this program does.
bool is_tessarine(int port);
// "test: OK | status200 True | port_freed True"
std::string test_line(bool status200, bool port_freed);
std::string page_address(int port);

}  // namespace tess::desktop
