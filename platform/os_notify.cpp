/*
 * Turns a title and a body into one desktop notification without holding up the caller. notify()
 * copies the test hook and starts a detached thread, which calls that hook or else the platform
 * branch: a PowerShell toast, the macOS centre with osascript behind it, or notify-send. For a
 * toast the texts pass through XML escaping, a PowerShell string literal and base64, in that
 * order. The Windows and macOS paths reach the system through NotifySystem, so they also run
 * against substitutes. An icon has to be set before the toast that should carry it.
 */
#include "platform/os_notify.h"

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#else
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/debug_log.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "platform/child_process.h"
#include "platform/thread_name.h"
#include "platform/utf8.h"

namespace tess::platform {
namespace {

// Held just long enough to copy or replace the two values below, never while a notifier runs, so a
// slow helper program cannot block set_icon() or the next notify().
Mutex NOTIFIER_MUTEX;
std::function<void(const std::string&, const std::string&)> TEST_NOTIFIER GUARDED_BY(NOTIFIER_MUTEX);
std::filesystem::path ICON GUARDED_BY(NOTIFIER_MUTEX);

// The toast identity is registered at most once per process; the lock is held through the
// attempt so a second toast waits for the identity instead of racing it.
Mutex IDENTITY_MUTEX;
// Set before the attempt, not after it, so a refused registration is not repeated with the next
// toast.
bool IDENTITY_TRIED GUARDED_BY(IDENTITY_MUTEX) = false;

// The temporary folder check comes before the flag is touched: a toast with such an icon leaves
// the one attempt open for a later toast. An empty icon does use it up, and then DisplayName is
// written without IconUri.
void register_toast_identity(const std::filesystem::path& icon, const NotifySystem& sys) {
  std::error_code ec;
  // A check artefact in the temporary folder must never reach the shared registry key.
  if (!icon.empty() && _in_temp_dir(icon, sys.temp_dir)) return;
  MutexLock hold(IDENTITY_MUTEX);
  if (IDENTITY_TRIED) return;
  IDENTITY_TRIED = true;
  try {
    if (sys.registry && sys.registry->create_key(toast_identity_key())) {
      sys.registry->set_text(toast_identity_key(), "DisplayName", "Tessarine");
      if (!icon.empty() && std::filesystem::exists(icon, ec))
        sys.registry->set_text(toast_identity_key(), "IconUri", path_utf8(std::filesystem::absolute(icon, ec)));
    }
  } catch (...) {
    // A refused registration only costs the toast its name and icon.
  }
  // Kept apart from the registry block, so a registry that throws does not stop the process from
  // getting its app id.
  try {
    if (sys.set_app_id) sys.set_app_id(APP_ID);
  } catch (...) {
  }
}

std::filesystem::path current_icon() {
  MutexLock hold(NOTIFIER_MUTEX);
  return ICON;
}

#if defined(_WIN32)
void set_process_app_id(const std::string& id) {
  using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (!shell) return;
  auto fn = reinterpret_cast<SetIdFn>(
      reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
  // wchar_t is 16 bits wide on Windows, so the UTF-16 units can be copied one to one.
  const std::u16string u = utf8_to_utf16(id);
  const std::wstring w(u.begin(), u.end());
  if (fn) fn(w.c_str());
}
#endif

void platform_notify(const std::string& title, const std::string& body) {
#if defined(_WIN32)
  _windows_toast(title, body, system_notify());
#elif defined(__APPLE__)
  _mac_notify(title, body, system_notify());
#else
  run_child(notify_send_argv(title, body), NOTIFY_LIMIT_S);
#endif
}

// UTF-8 → UTF-16LE bytes; bad bytes become U+FFFD.
std::string utf16le(const std::string& s) {
  std::string out;
  // The low byte goes first: U+2713 becomes 13 27.
  for (const char16_t u : utf8_to_utf16(s)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string base64(const std::string& in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char matter: a byte from 0x80 up would otherwise be sign-extended
    // where char is signed and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
  }
  // After the loop zero, one or two bytes are left. One gives two letters and "==", two give three
  // letters and "=". For 41 00 v is 0x410000, whose top groups are 16, 16 and 0: "QQA=".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
  }
  return out;
}

using core::lower;

}  // namespace

// The thread takes its own copies of hook and texts, since it outlives this call. There are two
// catches: an exception that left the thread function would end the process, while the outer one
// handles a thread that cannot be started.
void notify(const std::string& title, const std::string& body) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    MutexLock hold(NOTIFIER_MUTEX);
    fn = TEST_NOTIFIER;
  }
  try {
    std::thread([fn, title, body] {
#if !defined(_WIN32)
      platform::name_thread("osnotify");
#endif
      try {
        if (fn)
          fn(title, body);
        else
          platform_notify(title, body);
      } catch (...) {
        // A missing notifier or a time-out is normal; nothing to report.
      }
    }).detach();
  } catch (...) {
    dbg("notify thread");
  }
}

void set_icon(const std::filesystem::path& path) {
  MutexLock hold(NOTIFIER_MUTEX);
  ICON = path;
}

// An empty fn makes the thread fall through to platform_notify(). Notifications already started
// keep the hook they copied.
void set_notifier_for_tests(std::function<void(const std::string&, const std::string&)> fn) {
  MutexLock hold(NOTIFIER_MUTEX);
  TEST_NOTIFIER = std::move(fn);
}

// Counts the bytes that are not continuation bytes (10xxxxxx) and cuts in front of the first one
// past n, so no character is split. A text with n or fewer characters comes back whole.
std::string cut_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::vector<std::string> notify_send_argv(const std::string& title, const std::string& body) {
  // "--" so a title that begins with "-" is never read as an option.
  return {"notify-send", "--", cut_chars(title, 200), cut_chars(body, 200)};
}

// The backslash needs escaping as much as the quote: a text that ends in one would otherwise
// escape the closing quote of the literal.
std::string applescript_quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The cut comes before the quoting; the other way round it could split an escape pair.
std::vector<std::string> osascript_notify_argv(const std::string& title, const std::string& body) {
  return {"osascript", "-e",
          "display notification \"" + applescript_quoted(cut_chars(body, 400)) + "\" with title \"" +
              applescript_quoted(cut_chars(title, 200)) + "\""};
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again. The
// apostrophe may stay, because toast_xml() puts its attributes in double quotes.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string toast_xml(const std::string& title, const std::string& body, const std::string& icon_url) {
  std::string x = "<toast><visual><binding template=\"ToastGeneric\"><text>" + xml_escape(title) + "</text><text>" +
                  xml_escape(body) + "</text>";
  if (!icon_url.empty()) x += "<image placement=\"appLogoOverride\" src=\"" + xml_escape(icon_url) + "\"/>";
  return x + "</binding></visual></toast>";
}

std::string ps_single_quoted(const std::string& text) {
  // PowerShell also ends a single-quoted string at the typographic quotes U+2018..U+201B.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B. The three bytes are written twice, and
    // i moves on by two here and by one in the loop. Other characters that start with E2 are
    // copied byte by byte.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const unsigned char t = text[i + 2];
      if (t >= 0x98 && t <= 0x9B) {
        out += text.substr(i, 3) + text.substr(i, 3);
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Takes the XML unquoted. Both inserted values pass through ps_single_quoted(), so a quote in a
// title stays inside the literal instead of ending it and letting the rest run as script.
std::string toast_script(const std::string& xml) {
  return "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] "
         "| Out-Null\n"
         "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | "
         "Out-Null\n"
         "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
         "$xml.LoadXml('" +
         ps_single_quoted(xml) +
         "')\n"
         "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n"
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('" +
         ps_single_quoted(APP_ID) + "').Show($toast)\n";
}

std::string powershell_encoded(const std::string& utf8_script) {
  return base64(utf16le(utf8_script));
}

// Both paths are resolved first, so links and ".." do not hide where a file lies, and the file
// itself need not exist.
bool _in_temp_dir(const std::filesystem::path& path, const std::filesystem::path& tmp) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  const auto t = std::filesystem::weakly_canonical(tmp, ec);
  // UTF-8 forms: the Windows code page cannot hold every folder name.
  const std::u8string pu = p.generic_u8string(), tu = t.generic_u8string();
  std::string ps = lower(std::string(pu.begin(), pu.end())), ts = lower(std::string(tu.begin(), tu.end()));
  while (ts.size() > 1 && ts.back() == '/') ts.pop_back();
  // An empty prefix would match every path that begins with a slash.
  if (ts.empty()) return false;
  // The slash after the prefix is what keeps /tmpfoo out of /tmp.
  return ps == ts || (ps.size() > ts.size() && ps.compare(0, ts.size(), ts) == 0 && ps[ts.size()] == '/');
}

std::string toast_identity_key() {
  return std::string("Software\\Classes\\AppUserModelId\\") + APP_ID;
}

void reset_toast_identity_for_tests() {
  MutexLock hold(IDENTITY_MUTEX);
  IDENTITY_TRIED = false;
}

void _windows_toast(const std::string& title, const std::string& body, const NotifySystem& sys) {
  const std::filesystem::path icon = current_icon();
  register_toast_identity(icon, sys);
  std::string url;
  std::error_code ec;
  // An icon that is missing or temporary costs the toast its image, not the toast itself.
  if (!icon.empty() && std::filesystem::exists(icon, ec) && !_in_temp_dir(icon, sys.temp_dir)) {
    // file:///C:/... on Windows, file:///home/... elsewhere.
    const std::u8string u8 = std::filesystem::absolute(icon, ec).generic_u8string();
    const std::string abs(u8.begin(), u8.end());
    // /home/u/i.png has its own leading slash and gets two more; C:/data/i.png needs three.
    url = (abs.rfind('/', 0) == 0 ? "file://" : "file:///") + abs;
  }
  const std::string xml = toast_xml(cut_chars(title, 200), cut_chars(body, 200), url);
  sys.run({"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
           powershell_encoded(toast_script(xml))});
}

std::string _mac_notification_id(double unix_time) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Tessarine.%.3f", unix_time);
  return buf;
}

// Falls back to osascript when there is no centre, when it refuses or throws, or when the
// notification is not listed after the wait. The centre object ends with the if below, on the
// thread that opened it, as its autorelease pool requires.
void _mac_notify(const std::string& title, const std::string& body, const NotifySystem& sys) {
  const std::string t = cut_chars(title, 200), b = cut_chars(body, 400);
  try {
    if (auto centre = sys.centre ? sys.centre() : nullptr) {
      const std::string id = _mac_notification_id(sys.unix_time());
      if (centre->deliver(t, b, id)) {
        // The centre takes a moment to list what it shows; an unsigned program's notification
        // is accepted but never listed, and then osascript has to show it.
        sys.wait(0.35);
        if (centre->listed(t, b)) return;
        // Withdrawn before the fallback, so the same text does not turn up twice.
        centre->remove(id);
      }
    }
  } catch (...) {
    // The centre failing is the reason for the fallback below.
  }
  sys.run(osascript_notify_argv(t, b));
}

NotifySystem system_notify() {
  NotifySystem sys;
  sys.registry = user_registry();
#if defined(_WIN32)
  sys.set_app_id = set_process_app_id;
#endif
  sys.centre = open_mac_centre;
  sys.wait = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  sys.unix_time = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  sys.run = [](const std::vector<std::string>& argv) { run_child(argv, NOTIFY_LIMIT_S); };
  std::error_code ec;
  // On failure the folder stays empty, and _in_temp_dir() then answers false.
  sys.temp_dir = std::filesystem::temp_directory_path(ec);
  return sys;
}

// A file that is already there wins over png, even when the bytes differ. If writing throws,
// set_icon() is not reached and the former icon stays.
std::filesystem::path install_toast_icon(const std::string& png, const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / TOAST_ICON_FILE;
  if (!std::filesystem::exists(path)) {
    // Written aside and renamed, so a cut-short write never leaves a broken icon that would
    // count as present from then on.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      // Closed before the test, because buffered data may fail only when it is flushed. The same
      // test catches a file that could not be opened.
      out.close();
      if (!out) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + path_utf8(path));
      }
    }
    std::filesystem::rename(tmp, path);
  }
  set_icon(path);
  return path;
}

}  // namespace tess::platform
