/*
 * Sends a user's problem report, with diagnostics if wanted, as JSON to the report address.
 * send_report() masks secrets in the typed fields, has report_body() cut them to length, checks
 * the URL, posts with libcurl and turns the result into a short word. diag_report() asks the
 * functions in DiagHooks for its lines, catches their failures so that the rest still appears,
 * adds log tails and masks the joined text. The target, timeout and old log folder can be
 * overridden by tests and are guarded by TARGET_MUTEX.
 */
#include "host/problem_report.h"

#include <curl/curl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "host/network_addresses.h"
#include "http/pairing.h"

namespace tess::host {
namespace fs = std::filesystem;
namespace {

constexpr const char* REMOVED = "[removed]";
// These limits count code points, as cut_chars() does, not bytes.
constexpr size_t TEXT_MAX = 20000, GEAR_MAX = 200, CONTACT_MAX = 254, DIAG_MAX = 200000, PLATFORM_MAX = 160;
// In bytes (65536); collect() refuses what would go beyond it.
constexpr size_t REPLY_MAX = 1 << 16;
constexpr const char* DOT = " \u00b7 ";

// Guards the overrides below. Readers copy the values out, so the lock is not held during a
// transfer.
Mutex TARGET_MUTEX;
std::string TEST_URL GUARDED_BY(TARGET_MUTEX);
fs::path TEST_CA GUARDED_BY(TARGET_MUTEX);
double TIMEOUT_S GUARDED_BY(TARGET_MUTEX) = 20.0;
fs::path OLD_LOG_DIR GUARDED_BY(TARGET_MUTEX);
// Kept apart from the path because an empty path is a valid override, meaning no old folder.
bool OLD_LOG_DIR_SET GUARDED_BY(TARGET_MUTEX) = false;

// The cast matters here and in the next two helpers: the ctype functions are undefined for
// negative values, which UTF-8 bytes have where char is signed.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Case-blind match of word at text[i].
bool match_at(std::string_view text, size_t i, std::string_view word) {
  if (i + word.size() > text.size()) return false;
  for (size_t j = 0; j < word.size(); ++j)
    if (lower(text[i + j]) != lower(word[j])) return false;
  return true;
}

// The pairing token, also when a line break (and the next line's indent) falls inside it.
std::string scrub_token(const std::string& text, const std::string& token) {
  // token[0] below needs at least one character.
  if (token.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == token[0]) {
      // p walks the text and t the token. For the token "abcd" and the text "ab", newline, two
      // spaces, "cd", t reaches 2, p jumps over the break and the indent, and the whole stretch
      // becomes one marker.
      size_t p = i, t = 0;
      while (t < token.size() && p < text.size()) {
        if (text[p] == token[t]) {
          ++p, ++t;
          continue;
        }
        // A break counts only inside the token, after at least one matched character.
        if (t == 0) break;
        size_t q = p;
        if (q < text.size() && text[q] == '\r') ++q;
        // Any other difference ends the attempt. Several breaks in a row are skipped, since the
        // loop comes back here for each.
        if (q >= text.size() || text[q] != '\n') break;
        ++q;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
        if (q == p) break;
        p = q;
      }
      if (t == token.size()) {
        out += REMOVED;
        i = p;
        continue;
      }
    }
    // After a failed attempt only one character is copied, so a token that starts within the
    // failed stretch is still found.
    out += text[i++];
  }
  return out;
}

// Masks values of query parameters: "/?k=abc&x=1" becomes "/?k=[removed]&x=1". An equals sign must
// follow the name directly, so "k" does not match "key=".
std::string scrub_query(const std::string& text) {
  static constexpr std::string_view NAMES[] = {"token", "nonce", "code", "key", "k"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The separator is copied first and the names are tried right behind it. A value ends before
    // the next "&", which the next round then handles as a separator.
    out += text[i];
    if (text[i] != '?' && text[i] != '&') {
      ++i;
      continue;
    }
    ++i;
    for (std::string_view name : NAMES) {
      if (!match_at(text, i, name) || i + name.size() >= text.size() || text[i + name.size()] != '=') continue;
      size_t v = i + name.size() + 1, e = v;
      while (e < text.size() && !space(text[e]) && std::string_view("&\"'<>").find(text[e]) == std::string_view::npos)
        ++e;
      // An empty value is left as it is, and copying goes on after the separator.
      if (e == v) break;
      out.append(text, i, name.size() + 1);
      out += REMOVED;
      i = e;
      break;
    }
  }
  return out;
}

bool auth_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._~+/=-").find(c) != std::string_view::npos;
}

// Walks the text; at the start of a word tries each name. match(i, name, out) appends the
// scrubbed form and returns where the text goes on, or npos when the name does not apply.
template <size_t N, class Match>
std::string scan_words(const std::string& text, const std::string_view (&names)[N], Match match) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t next = std::string::npos;
    // A name is tried only where no word character comes before it. A callback that returns npos
    // must have appended nothing, because the character is then copied here.
    if (i == 0 || !word_char(text[i - 1]))
      for (std::string_view name : names)
        if (match_at(text, i, name) && (next = match(i, name, out)) != std::string::npos) break;
    if (next == std::string::npos)
      out += text[i++];
    else
      i = next;
  }
  return out;
}

// "Bearer abc123xyz" becomes "Bearer [removed]". The word keeps its case, and the blanks after it
// shrink to one space.
std::string scrub_auth(const std::string& text) {
  static constexpr std::string_view WORDS[] = {"bearer", "basic"};
  return scan_words(text, WORDS, [&](size_t i, std::string_view w, std::string& out) {
    size_t s = i + w.size();
    if (s >= text.size() || !space(text[s])) return std::string::npos;
    while (s < text.size() && space(text[s])) ++s;
    size_t e = s;
    while (e < text.size() && auth_char(text[e])) ++e;
    // Short runs are taken for plain text: "basic setup" has 5 characters after the blank and
    // stays.
    if (e - s < 6) return std::string::npos;
    out.append(text, i, w.size());
    out += ' ';
    out += REMOVED;
    return e;
  });
}

// Accepts a name, an optional quote, ":" or "=", another optional quote and a value, with blanks
// between them, so it works on JSON as well as on plain settings. {"password": "abc"} becomes
// {"password": "[removed]"}.
std::string scrub_named(const std::string& text) {
  static constexpr std::string_view NAMES[] = {"password", "passcode", "passwd",  "token",
                                               "secret",   "apikey",   "api_key", "api-key"};
  return scan_words(text, NAMES, [&](size_t i, std::string_view name, std::string& out) {
    size_t p = i + name.size();
    auto blanks = [&] {
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    };
    auto quote = [&] {
      if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
    };
    // A longer word is not the name: "tokens: 5" stays.
    if (p < text.size() && word_char(text[p])) return std::string::npos;
    quote();
    blanks();
    if (p >= text.size() || (text[p] != ':' && text[p] != '=')) return std::string::npos;
    ++p;
    blanks();
    quote();
    size_t e = p;
    while (e < text.size() && !space(text[e]) && std::string_view(",\"'}").find(text[e]) == std::string_view::npos) ++e;
    if (e == p) return std::string::npos;
    // Copies all from the name up to the value unchanged, opening quote included; the closing
    // quote stays in the text after e.
    out.append(text, i, p - i);
    out += REMOVED;
    return e;
  });
}

// Masks the name and password in front of a host: "//user:pw@host/" becomes "//[removed]@host/".
std::string scrub_userinfo(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      size_t u = i + 2, e = u;
      while (e < text.size() && !space(text[e]) && std::string_view("/:@").find(text[e]) == std::string_view::npos) ++e;
      if (e > u && e < text.size() && text[e] == ':') {
        size_t p = e + 1, f = p;
        while (f < text.size() && !space(text[f]) && text[f] != '/' && text[f] != '@') ++f;
        // A port looks the same up to here, but in "//host:8080/path" the scan stops at "/" and
        // not at "@", so it is kept.
        if (f > p && f < text.size() && text[f] == '@') {
          out += "//";
          out += REMOVED;
          out += '@';
          i = f + 1;
          continue;
        }
      }
      out += "//";
      i += 2;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// At most n code points, never cutting one in half.
std::string cut_chars(const std::string& s, size_t n) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted. With n = 2, "aéb" is cut
  // before "b", at byte 3, and the two bytes of "é" stay together.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return s.substr(0, i);
  }
  return s;
}

using core::trim;

// localtime_r fills a tm of our own, so threads share no buffer. The result must fit into 64 bytes
// with its terminator.
std::string local_time(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string platform_text() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return cut_chars(std::string(u.sysname) + " " + u.release + DOT + u.machine, PLATFORM_MAX);
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR, which send_report()
  // still takes as an answer if a status arrived.
  if (out->size() + size * n > REPLY_MAX) return 0;
  out->append(data, size * n);
  return size * n;
}

// Gives the caller a function object of its own, so the test for a set hook and the later call use
// the same one.
template <class Sig>
std::function<Sig> hook(const Hook<Sig>& h) {
  return h.get();
}

// Call it only inside a catch block: the bare throw rethrows the current exception, and without
// one the program terminates.
std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string yes_no(bool v) {
  return v ? "on" : "off";
}

// Expects an object with one member per device. One device of model "X" with two channels, one of
// them with online false, gives "gear: 1 receivers, 2 channels (1 online): X x1".
std::string gear_line(const Json& status) {
  size_t devices = 0, channels = 0, online = 0;
  std::map<std::string, int> models;
  if (status.is_object()) {
    for (const auto& [ip, dev] : status.items()) {
      ++devices;
      std::string model = dev.is_object() && dev.contains("model") && dev["model"].is_string()
                              ? dev["model"].get<std::string>()
                              : std::string("?");
      // Missing, empty and non-text models are counted together under "?".
      ++models[model.empty() ? "?" : model];
      if (!dev.is_object() || !dev.contains("channels") || !dev["channels"].is_object()) continue;
      for (const auto& [n, ch] : dev["channels"].items()) {
        ++channels;
        // A device without the flag counts as online, and a channel without its own flag takes the
        // device's. A flag that is present must be true.
        const bool dev_online = !dev.contains("online") || dev["online"] == true;
        const bool ch_online = ch.is_object() && ch.contains("online") ? ch["online"] == true : dev_online;
        if (ch_online) ++online;
      }
    }
  }
  std::string out = "gear: " + std::to_string(devices) + " receivers, " + std::to_string(channels) + " channels (" +
                    std::to_string(online) + " online)";
  if (devices) {
    out += ": ";
    bool first = true;
    for (const auto& [model, n] : models) {
      if (!first) out += ", ";
      first = false;
      out += model + " x" + std::to_string(n);
    }
  }
  return out;
}

// A value that is no object simply yields the defaults, since contains() is then false.
std::string show_line(const Json& s) {
  // contains() must come first: reading a missing key through [] is not allowed on a const Json.
  auto text = [&](const char* key, const std::string& none) {
    return s.contains(key) && s[key].is_string() && !s[key].get<std::string>().empty() ? s[key].get<std::string>()
                                                                                       : none;
  };
  const long long scenes = s.contains("scenes") && s["scenes"].is_number() ? s["scenes"].get<long long>() : 0;
  const bool dirty = s.contains("dirty") && s["dirty"] == true;
  return std::string("show: ") + text("file", "(unsaved)") + DOT + "scenes " + std::to_string(scenes) + DOT +
         "active " + text("active", "(none)") + DOT + "unsaved changes " + (dirty ? "yes" : "no");
}

// Last lines of a log, each cut before its first " | " (the free text that follows it may
// quote what a client or a device sent).
std::vector<std::string> tail_lines(const fs::path& p, size_t n) {
  // Reads the whole file but holds at most n + 1 lines at a time. A file that cannot be opened
  // gives an empty list.
  std::ifstream in(p, std::ios::binary);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto bar = line.find(" | ");
    if (bar != std::string::npos) line.resize(bar);
    lines.push_back(std::move(line));
    if (lines.size() > n) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

// An empty path means there is no old folder to look in, for instance when HOME is unset.
fs::path old_log_dir() {
  {
    MutexLock hold(TARGET_MUTEX);
    if (OLD_LOG_DIR_SET) return OLD_LOG_DIR;
  }
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) / "Varnel Deck" : fs::path();
}

std::string megabytes(std::uintmax_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

// What often explains a fault: a full or read-only disk, a history that grew large.
std::string data_dir_facts(const fs::path& dir) {
  // With an error_code these calls do not throw, so a missing history.db only drops its own part
  // of the line.
  std::error_code ec;
  std::string out;
  const auto space_info = fs::space(dir, ec);
  if (!ec) out += DOT + std::string("free ") + megabytes(space_info.available);
  const bool writable = ::access(dir.c_str(), W_OK) == 0;
  out += DOT + std::string(writable ? "writable" : "not writable");
  const auto history = fs::file_size(dir / "history.db", ec);
  if (!ec) out += DOT + std::string("history.db ") + megabytes(history);
  return out;
}

// Returns the line of fn, or "label: error ..." if it throws, so each part of the report can fail
// alone.
template <class Fn>
std::string section(Fn&& fn, const std::string& label) {
  try {
    return fn();
  } catch (...) {
    return label + ": error " + error_text();
  }
}

}  // namespace

std::string scrub_secrets(const std::string& text) {
  // Must run first: scrub_query() would mask a token broken over two lines only up to the break,
  // and the rest could no longer be recognised.
  std::string out = scrub_token(text, http::remote_token());
  out = scrub_query(out);
  out = scrub_auth(out);
  // Takes more than scrub_query() does, since "&" does not end its values: "?token=abc&x=1" ends
  // up as "?token=[removed]".
  out = scrub_named(out);
  return scrub_userinfo(out);
}

// Cuts lengths but masks nothing, so callers pass scrubbed text. An unknown kind becomes
// "problem"; empty gear and contact are left out, while diag is present whenever it was asked for.
Json report_body(const std::string& kind, const std::string& text, const std::string& gear, const std::string& contact,
                 const std::string& diag, bool with_diag) {
  const bool known = std::any_of(REPORT_KINDS.begin(), REPORT_KINDS.end(), [&](const char* k) { return kind == k; });
  Json body{{"kind", known ? kind : "problem"},
            {"text", cut_chars(text, TEXT_MAX)},
            {"tessarine", VERSION},
            {"platform", platform_text()},
            {"at", local_time("%Y-%m-%dT%H:%M:%S%z")}};
  if (!gear.empty()) body["gear"] = cut_chars(gear, GEAR_MAX);
  const std::string who = trim(contact);
  if (!who.empty()) body["contact"] = cut_chars(who, CONTACT_MAX);
  if (with_diag) body["diag"] = cut_chars(diag, DIAG_MAX);
  return body;
}

std::pair<bool, std::string> report_outcome(long code, bool transport_ok) {
  // Comes first because code is still 0 when no answer arrived, and would otherwise fall into the
  // branch below 400.
  if (!transport_ok) return {false, "offline"};
  if (code == 200) return {true, "sent"};
  // Only 200 is a success. Redirects are not followed, so a 302 ends here with false.
  if (code < 400) return {false, "sent"};
  if (code == 429) return {false, "busy"};
  if (code == 503) return {false, "unavailable"};
  if (code == 413) return {false, "too big"};
  if (code == 400 || code == 403) return {false, "rejected"};
  return {false, "failed"};
}

bool report_url_allowed(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://127.0.0.1:", 0) == 0;
}

// The test override goes before the environment, and that before the built-in address. An empty
// variable counts as unset.
std::string report_url() {
  {
    MutexLock hold(TARGET_MUTEX);
    if (!TEST_URL.empty()) return TEST_URL;
  }
  const char* env = std::getenv("TESSARINE_REPORT_URL");
  return env && *env ? std::string(env) : std::string(REPORT_URL);
}

std::pair<bool, std::string> send_report(const std::string& kind, const std::string& text, const std::string& gear,
                                         const std::string& contact, bool include_diag) {
  std::string diag;
  if (include_diag) diag = diag_report();
  // The typed fields are scrubbed before report_body() cuts them, since a secret cut in half would
  // no longer be recognised. diag was already scrubbed by diag_report().
  const Json body =
      report_body(kind, scrub_secrets(text), scrub_secrets(gear), scrub_secrets(contact), diag, include_diag);
  const std::string url = report_url();
  if (!report_url_allowed(url)) return {false, "failed"};
  fs::path ca;
  double timeout_s;
  {
    MutexLock hold(TARGET_MUTEX);
    ca = TEST_CA;
    timeout_s = TIMEOUT_S;
  }
  // Log lines may hold broken UTF-8, on which a plain dump() throws; replace writes the
  // replacement character instead.
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  static std::once_flag init;
  // The global setup has to be done once, before the first handle is made, even if two reports
  // start together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return {false, "offline"};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdrs(nullptr, curl_slist_free_all);
  const std::string agent = std::string("user-agent: Tessarine/") + VERSION;
  // The empty "Expect:" removes the header libcurl adds by itself to larger posts, and with it the
  // wait for a 100 reply.
  for (const std::string& line : {std::string("content-type: application/json"), agent, std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
    // On failure the old list is untouched and still owned by hdrs, which frees it.
    if (!next) return {false, "offline"};
    // next usually is the same head that hdrs already holds; a reset without this release would
    // free the list just extended.
    hdrs.release();
    hdrs.reset(next);
  }
  std::string reply;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Plain HTTP only for a receiver on this computer (checked above); redirects are never
  // followed, so a report cannot be steered to another host.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url.rfind("https://", 0) == 0 ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  // libcurl does not copy this buffer, so payload must live until the transfer has ended.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // Covers the whole transfer, in milliseconds: 20.0 s gives 20000.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
  // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A reply too large for us still answered.
  const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && code > 0);
  return report_outcome(code, answered);
}

// One set of hooks for the whole process, built on first use, so it is ready whichever caller
// comes first.
DiagHooks& diag_hooks() {
  static DiagHooks hooks;
  return hooks;
}

// Unset hooks are mostly reported as "not available" and failing ones with their error, so a
// reader can tell the two apart. The log tails come last.
std::string diag_report() {
  DiagHooks& h = diag_hooks();
  std::vector<std::string> lines;
  const auto demo = hook(h.demo);
  std::string demo_word = "not available";
  if (demo) demo_word = section([&] { return yes_no(demo()); }, "demo");
  lines.push_back(std::string("Tessarine ") + VERSION + " (" + CODENAME + ")" + DOT + platform_text() + DOT + "C++ " +
                  __VERSION__ + DOT + (core::is_packaged() ? "frozen" : "source") + DOT + "demo " + demo_word);
  lines.push_back("time " + local_time("%Y-%m-%d %H:%M:%S") + DOT + "data dir " + core::data_dir().string() +
                  data_dir_facts(core::data_dir()));

  Json status = Json::object();
  if (auto fn = hook(h.status)) {
    try {
      status = fn();
    } catch (...) {
      lines.push_back("status: error " + error_text());
      // gear_line() still runs after a failure and then reports 0 receivers.
      status = Json::object();
    }
  } else {
    lines.push_back("status: not available");
  }
  lines.push_back(gear_line(status));
  if (auto fn = hook(h.backends)) {
    lines.push_back(section(
        [&] {
          std::string out = "backends:";
          const Json list = fn();
          if (!list.is_array() || list.empty()) return out + " none";
          for (const Json& b : list) {
            out += " ";
            out += b.is_object() ? to_json_text(b) : b.dump();
          }
          return out;
        },
        "backends"));
  } else {
    lines.push_back("backends: not available");
  }
  if (auto fn = hook(h.show))
    lines.push_back(section([&] { return show_line(fn()); }, "show"));
  else
    lines.push_back("show: not available");
  if (auto fn = hook(h.console))
    lines.push_back(section(fn, "console"));
  else
    lines.push_back("console: not available");
  // Unlike the other hooks, an unset one adds no line either.
  if (auto fn = hook(h.line_check)) {
    // A failing line-check view is left out.
    try {
      lines.push_back("line check " + fn());
    } catch (...) {
    }
  }
  if (auto fn = hook(h.rf_analyzer))
    lines.push_back(section([&] { return "rf analyzer: " + fn(); }, "rf analyzer"));
  else
    lines.push_back("rf analyzer: not available");
  if (auto fn = hook(h.audio))
    lines.push_back(section([&] { return "audio: " + fn(); }, "audio"));
  else
    lines.push_back("audio: not available");
  lines.push_back(section(
      [] {
        std::string out = "lan ips";
        for (const std::string& ip : lan_ips()) out += " " + ip;
        return out;
      },
      "lan ips"));

  std::vector<fs::path> dirs{core::data_dir()};
  const fs::path old = old_log_dir();
  std::error_code ec;
  // Leaves the old folder out when it is the data folder itself, or its logs would appear twice.
  // If it does not exist the comparison is false and its files are skipped below.
  if (!old.empty() && !fs::equivalent(old, dirs[0], ec)) dirs.push_back(old);
  for (const char* name : {"crash.log", "trace.log", "debug.log"}) {
    for (const fs::path& dir : dirs) {
      const fs::path p = dir / name;
      if (dir.empty() || !fs::is_regular_file(p, ec)) continue;
      // Three names in at most two folders with 40 lines each keep the tails to 240 lines.
      const auto tail = tail_lines(p, 40);
      lines.emplace_back();
      lines.push_back("--- " + p.string() + " (last " + std::to_string(tail.size()) + " lines) ---");
      lines.insert(lines.end(), tail.begin(), tail.end());
    }
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // Scrubbed only after joining: a token broken over two lines would be missed if each line were
  // scrubbed alone.
  return scrub_secrets(text);
}

// An empty url gives the choice back to the environment, and a timeout of zero or less means 20 s.
void set_report_target_for_tests(std::string url, fs::path ca_file, double timeout_s) {
  MutexLock hold(TARGET_MUTEX);
  TEST_URL = std::move(url);
  TEST_CA = std::move(ca_file);
  TIMEOUT_S = timeout_s > 0 ? timeout_s : 20.0;
}

// Setting the flag makes even an empty dir count, which then hides the folder under HOME.
void set_old_log_dir_for_tests(fs::path dir) {
  MutexLock hold(TARGET_MUTEX);
  OLD_LOG_DIR = std::move(dir);
  OLD_LOG_DIR_SET = true;
}

}  // namespace tess::host
