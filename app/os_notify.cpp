/*
 * Shows a desktop notification by running a platform command on a detached thread. notify() picks
 * the test notifier or platform_notify(), which shortens and quotes the texts and starts
 * PowerShell, osascript or notify-send under a time limit. The Windows path is the longest: the
 * texts are escaped into toast XML, the XML is quoted into a script, and the script is encoded for
 * the command line. The icon and the test notifier are shared between threads and guarded by one
 * mutex, which is released before anything slow begins.
 */
#include "app/os_notify.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "app/child_process.h"
#include "app/debug_log.h"
#include "app/thread_annotations.h"

namespace tess::app {
namespace {

Mutex NOTIFIER_MUTEX;
std::function<void(const std::string&, const std::string&)> TEST_NOTIFIER GUARDED_BY(NOTIFIER_MUTEX);
std::filesystem::path ICON GUARDED_BY(NOTIFIER_MUTEX);

void platform_notify(const std::string& title, const std::string& body) {
#if defined(_WIN32)
  // The path is copied under the lock and used outside it, so set_icon() never waits for disk
  // checks or for PowerShell.
  std::filesystem::path icon;
  {
    MutexLock hold(NOTIFIER_MUTEX);
    icon = ICON;
  }
  std::string url;
  std::error_code ec;
  // The toast goes out without an image when no icon is set, the file is missing, or it lies in
  // the temporary folder.
  if (!icon.empty() && std::filesystem::exists(icon, ec) && !_in_temp_dir(icon, std::filesystem::temp_directory_path(ec)))
    url = "file:///" + std::filesystem::absolute(icon, ec).generic_string();
  const std::string xml = toast_xml(cut_chars(title, 200), cut_chars(body, 200), url);
  run_child({"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
             powershell_encoded(toast_script(xml))},
            NOTIFY_LIMIT_S);
#elif defined(__APPLE__)
  run_child(osascript_notify_argv(title, body), NOTIFY_LIMIT_S);
#else
  run_child(notify_send_argv(title, body), NOTIFY_LIMIT_S);
#endif
}

// UTF-8 → UTF-16LE bytes; bad bytes become U+FFFD.
std::string utf16le(const std::string& s) {
  std::string out;
  // Writes one 16-bit unit, low byte first.
  auto put = [&](unsigned u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // These defaults stand when no branch below matches: a stray continuation byte, or a sequence
    // cut off by the end of the text, gives U+FFFD and advances one byte, so the loop always moves
    // on.
    unsigned cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    else if ((c >> 4) == 14 && i + 2 < s.size())
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    else if ((c >> 3) == 30 && i + 3 < s.size())
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), len = 4;
    i += len;
    // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction;
    // its top bits give 0xD83D and its low ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Turns three bytes into four characters of six bits each; one or two bytes left over are padded
// with "=". The bytes 41 00 become "QQA=".
std::string base64(const std::string& in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
  }
  return out;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// The thread gets its own copies of the notifier and both texts, because the caller's strings may
// be gone before it runs. Two calls close together run on separate threads, so their order is not
// fixed.
void notify(const std::string& title, const std::string& body) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    MutexLock hold(NOTIFIER_MUTEX);
    fn = TEST_NOTIFIER;
  }
  // Two guards are needed: this one catches a failure to start the thread, the inner one keeps an
  // exception from leaving the thread, which would end the program.
  try {
    std::thread([fn, title, body] {
#if !defined(_WIN32)
      pthread_setname_np(pthread_self(), "osnotify");
#endif
      try {
        if (fn) fn(title, body);
        else platform_notify(title, body);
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

void set_notifier_for_tests(std::function<void(const std::string&, const std::string&)> fn) {
  MutexLock hold(NOTIFIER_MUTEX);
  TEST_NOTIFIER = std::move(fn);
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx) and cuts just before
// character n + 1, so no character is split. With three two-byte characters and n = 2 the cut
// falls at byte 4. Shorter text comes back whole.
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

std::string applescript_quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Both texts are shortened before quoting; the other way round, a cut could separate a backslash
// from the character it escapes.
std::vector<std::string> osascript_notify_argv(const std::string& title, const std::string& body) {
  return {"osascript", "-e",
          "display notification \"" + applescript_quoted(cut_chars(body, 400)) + "\" with title \"" +
              applescript_quoted(cut_chars(title, 200)) + "\""};
}

// The apostrophe passes unchanged, which is enough because toast_xml() puts its attribute values
// in double quotes.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// All three arguments are escaped here, so callers pass plain text; escaping beforehand would show
// up as literal entities.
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
    // U+2018 to U+201B are the UTF-8 bytes E2 80 98 to E2 80 9B, so the third byte decides. All
    // three bytes are written twice and the index skips the two already handled.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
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

// The XML is already escaped for XML and gets a second layer here for PowerShell, whose parser
// removes it again before LoadXml sees the text.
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

std::string powershell_encoded(const std::string& utf8_script) { return base64(utf16le(utf8_script)); }

// Compares whole path components: /tmp/x lies in /tmp, but /tmpfoo does not, because the character
// after the prefix must be a slash. The folder itself counts as inside.
bool _in_temp_dir(const std::filesystem::path& path, const std::filesystem::path& tmp) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  const auto t = std::filesystem::weakly_canonical(tmp, ec);
  std::string ps = lower(p.generic_string()), ts = lower(t.generic_string());
  while (ts.size() > 1 && ts.back() == '/') ts.pop_back();
  // An empty folder path, which is also what a failed resolution gives, contains nothing.
  if (ts.empty()) return false;
  return ps == ts || (ps.size() > ts.size() && ps.compare(0, ts.size(), ts) == 0 && ps[ts.size()] == '/');
}

}  // namespace tess::app
