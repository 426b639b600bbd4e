/*
 * Keeps the host's preferences in memory and in small JSON files: name and accent colour, update
 * choice, start-up prompt and shared view. Loaders read the file first and take PREFS_MUTEX just
 * to store the result. Savers hold STORE_LOCK throughout but release PREFS_MUTEX before writing,
 * so readers do not wait for the disk. The start-up prompt is prepared once from a show summary,
 * then handed out by _startup_payload.
 */
#include "show/host_prefs.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/text.h"
#include "core/thread_annotations.h"

namespace tess::show {

namespace fs = std::filesystem;

namespace {

// The in-memory copies; saves additionally hold STORE_LOCK, always taken before this one.
Mutex PREFS_MUTEX;
std::string HOST_NAME GUARDED_BY(PREFS_MUTEX);
std::string HOST_ACCENT GUARDED_BY(PREFS_MUTEX);
bool UPDATE_ON GUARDED_BY(PREFS_MUTEX) = true;
// Empty until load_startup or save_startup first sets it, which tells "not read yet" apart from
// off.
std::optional<bool> STARTUP_ON GUARDED_BY(PREFS_MUTEX);
bool STARTUP_PENDING GUARDED_BY(PREFS_MUTEX) = false;
Json STARTUP_INFO GUARDED_BY(PREFS_MUTEX);
SummaryFn SUMMARY GUARDED_BY(PREFS_MUTEX);

// Also the list of known members: load_view ignores a key that is not here.
Json default_view() {
  return Json{{"hidden", Json::array()}, {"order", Json::array()}, {"size", "m"},
              {"sortMode", "custom"},    {"type", Json::array()},  {"free", Json::object()}};
}
Json VIEW GUARDED_BY(PREFS_MUTEX) = default_view();

// Digests of the two phrases that open the accent colour (trimmed, lower-cased, UTF-8).
constexpr const char* PICK_DIGEST = "3f0e6396f40dc0bb46ef13834cfe36a5695ca91ba444b5ca91085bef28c7b900";
constexpr const char* CLEAR_DIGEST = "25675209f6118c2470a4c1ef74cd288c8ed8b614027d33fa6a2d9362c8904efd";

using core::lower;
using core::trim;

// Writes the high half of each byte first, so 0x3f becomes "3f". The digits are lower case because
// label_phrase compares them with the constants as plain strings.
std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Booleans are not numbers to this library, so they fail here along with NaN.
bool is_plain_number(const Json& v) {
  return v.is_number() && !(v.is_number_float() && std::isnan(v.get<double>()));
}

bool coord_ok(const Json& v) {
  if (!is_plain_number(v)) return false;
  double d = v.get<double>();
  return d >= 0 && d <= VIEW_COORD_MAX;
}

// Keeps the first VIEW_LIST_MAX valid keys in their order. Refused keys do not count towards the
// limit, and duplicates stay. The caller makes sure that list is an array.
Json clean_keys(const Json& list) {
  Json out = Json::array();
  for (const auto& k : list) {
    if (out.size() >= VIEW_LIST_MAX) break;
    if (view_key_ok(k)) out.push_back(k);
  }
  return out;
}

bool one_of(const Json& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (const char* a : allowed)
    if (s == a) return true;
  return false;
}

// Builds the summary from the files on disk, for use while no summary function is set. Scenes are
// not counted here and are given as 0.
Json fallback_summary() {
  Json file = nullptr;
  bool dirty = false;
  if (auto cur = settings::load("current_file.json")) {
    if (cur->contains("path") && (*cur)["path"].is_string()) file = (*cur)["path"];
    dirty = settings::get_bool(*cur, "dirty", false);
  }
  size_t labels = 0;
  if (auto l = settings::load("labels.json")) labels = l->size();
  Json autosave = nullptr, autosave_ts = nullptr;
  fs::path as = core::data_path("shows") / "Autosave.tsq";
  struct stat st {};
  // One stat call answers both whether it is a regular file and when it changed. Otherwise both
  // autosave members stay null.
  if (::stat(as.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    autosave = as.string();
    autosave_ts = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  }
  return Json{{"file", file},     {"dirty", dirty},       {"scenes", 0},
              {"labels", labels}, {"autosave", autosave}, {"autosave_ts", autosave_ts}};
}

}  // namespace

// ---------------------------------------------------------------- host label

std::string clean_host_name(const std::string& text) {
  std::string s = trim(text);
  if (s.size() <= HOST_LABEL_MAX) return s;
  // The limit counts bytes, so it may fall inside a UTF-8 character. Bytes of the form 10xxxxxx
  // continue a character; stepping back over them reaches its first byte, and the whole character
  // is left out. The second trim removes a space the cut may have left at the end.
  size_t cut = HOST_LABEL_MAX;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return trim(s.substr(0, cut));
}

// Accepts # and six hexadecimal digits: "#FFAA00" gives "#ffaa00", while "#fa0" gives an empty
// string, which stands for no accent.
std::string _accent_ok(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return "";
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return "";
  return lower(text);
}

// Trims and lower-cases before hashing, so case and outer spaces do not matter. Text that matches
// neither digest is an ordinary name.
LabelPhrase label_phrase(const std::string& typed) {
  std::string d = sha256_hex(lower(trim(typed)));
  if (d == PICK_DIGEST) return LabelPhrase::pick_accent;
  if (d == CLEAR_DIGEST) return LabelPhrase::clear_accent;
  return LabelPhrase::name;
}

void load_host_label() {
  std::string name, accent;
  if (auto j = settings::load("host_label.json")) {
    name = clean_host_name(settings::get_string(*j, "name", ""));
    accent = _accent_ok(settings::get_string(*j, "accent", ""));
  }
  MutexLock hold(PREFS_MUTEX);
  HOST_NAME = name;
  HOST_ACCENT = accent;
}

// nullopt leaves a field as it is, while an empty string clears it. An accent that _accent_ok
// refuses clears the stored one too.
void save_host_label(std::optional<std::string> name, std::optional<std::string> accent) {
  RecursiveLock store(STORE_LOCK);
  Json value;
  {
    MutexLock hold(PREFS_MUTEX);
    if (name) HOST_NAME = clean_host_name(*name);
    if (accent) HOST_ACCENT = _accent_ok(*accent);
    value = Json{{"name", HOST_NAME}, {"accent", HOST_ACCENT}};
  }
  settings::save("host_label.json", value);
}

std::string stored_host_name() {
  MutexLock hold(PREFS_MUTEX);
  return HOST_NAME;
}

std::string host_accent() {
  MutexLock hold(PREFS_MUTEX);
  return HOST_ACCENT;
}

std::string computer_host_name() {
  char buf[256] = {};
  // One byte less than the zero-filled buffer, so the text stays terminated even when a long name
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A saved name comes first, then the fixed demo name, then the computer's own.
std::string host_label() {
  std::string name = stored_host_name();
  if (!name.empty()) return name;
  if (backends::demo()) return "Host Name";
  return computer_host_name();
}

// ---------------------------------------------------------------- update preference

void load_update_pref() {
  // On unless the file says otherwise.
  bool on = true;
  if (auto j = settings::load("update.json")) on = settings::get_bool(*j, "on", true);
  MutexLock hold(PREFS_MUTEX);
  UPDATE_ON = on;
}

void save_update_pref(bool on) {
  RecursiveLock store(STORE_LOCK);
  {
    MutexLock hold(PREFS_MUTEX);
    UPDATE_ON = on;
  }
  settings::save("update.json", Json{{"on", on}});
}

bool update_pref() {
  MutexLock hold(PREFS_MUTEX);
  return UPDATE_ON;
}

// ---------------------------------------------------------------- start-up prompt

bool load_startup() {
  {
    MutexLock hold(PREFS_MUTEX);
    if (STARTUP_ON) return *STARTUP_ON;
  }
  bool on = true;
  if (auto j = settings::load("startup.json")) on = settings::get_bool(*j, "on", true);
  MutexLock hold(PREFS_MUTEX);
  // The mutex was free during the file read, so save_startup may have set a value meanwhile. That
  // newer choice wins over the one from disk.
  if (!STARTUP_ON) STARTUP_ON = on;
  return *STARTUP_ON;
}

void save_startup(bool on) {
  RecursiveLock store(STORE_LOCK);
  {
    MutexLock hold(PREFS_MUTEX);
    // Set before the write, so the choice holds for this run even if the write fails and is
    // logged.
    STARTUP_ON = on;
  }
  try {
    settings::write_direct("startup.json", Json{{"on", on}});
  } catch (...) {
    dbg("startup.json");
  }
}

void set_show_summary(SummaryFn fn) {
  MutexLock hold(PREFS_MUTEX);
  SUMMARY = std::move(fn);
}

Json show_summary_now() {
  SummaryFn fn;
  {
    MutexLock hold(PREFS_MUTEX);
    // Copied out and called without the mutex, so a summary function may itself call the
    // preference functions here that lock it.
    fn = SUMMARY;
  }
  return fn ? fn() : fallback_summary();
}

// Gathers the summary and the preference before locking, since both calls take PREFS_MUTEX
// themselves.
void prepare_startup_prompt() {
  Json info = show_summary_now();
  bool on = load_startup();
  auto count = [&](const char* k) { return info.contains(k) && info[k].is_number() ? info[k].get<double>() : 0.0; };
  auto present = [&](const char* k) {
    return info.contains(k) && info[k].is_string() && !info[k].get<std::string>().empty();
  };
  // Asks only if the prompt is on and there is something to return to: an open file, a scene, a
  // label or an autosave. A show with just one label is enough.
  bool pending = on && (present("file") || count("scenes") > 0 || count("labels") > 0 || present("autosave"));
  MutexLock hold(PREFS_MUTEX);
  STARTUP_INFO = std::move(info);
  STARTUP_PENDING = pending;
}

std::string startup_time_text(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Hours 0 and 12 both show as 12, and 15 shows as 3. Five past midnight on 3 March reads "12:05
  // AM, Mar 03".
  int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d:%02d %s, %s %02d", h12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM",
                MONTHS[tm.tm_mon % 12], tm.tm_mday);
  return buf;
}

// Works before prepare_startup_prompt has run: the info is then null, each lookup gives null, and
// the defaults below fill the answer.
Json _startup_payload(bool consume) {
  bool enabled = load_startup();
  MutexLock hold(PREFS_MUTEX);
  const Json& info = STARTUP_INFO;
  // Tests for the key first, because indexing a const object with an absent key is undefined.
  auto get = [&](const char* k) { return info.is_object() && info.contains(k) ? info[k] : Json(nullptr); };
  std::string name = "Untitled show";
  Json file = get("file");
  if (file.is_string() && !file.get<std::string>().empty())
    name = fs::path(file.get<std::string>()).filename().string();
  Json when = nullptr;
  Json ts = get("autosave_ts");
  // Needs both the autosave path and its time; otherwise when stays null.
  if (get("autosave").is_string() && ts.is_number()) when = startup_time_text(ts.get<double>());
  Json scenes = get("scenes"), labels = get("labels"), dirty = get("dirty");
  Json out{{"pending", STARTUP_PENDING},
           {"enabled", enabled},
           {"name", name},
           {"scenes", scenes.is_number() ? scenes : Json(0)},
           {"labels", labels.is_number() ? labels : Json(0)},
           {"dirty", dirty.is_boolean() ? dirty : Json(false)},
           {"when", when}};
  // Cleared after out was built, so the consuming caller still sees the pending state and later
  // callers get false.
  if (consume) STARTUP_PENDING = false;
  return out;
}

// ---------------------------------------------------------------- shared view

bool view_key_ok(const Json& key) {
  // Allows 1 to 64 bytes of ASCII letters, digits and the listed signs. The unsigned char in the
  // loop keeps isalnum defined for bytes above 127.
  if (!key.is_string()) return false;
  const auto& s = key.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '*' || c == '-')) return false;
  return true;
}

void load_view() {
  // Starts from the defaults, so a member absent from the file keeps its default value.
  Json v = default_view();
  if (auto j = settings::load("view.json"))
    for (auto it = j->begin(); it != j->end(); ++it)
      if (v.contains(it.key())) v[it.key()] = it.value();
  MutexLock hold(PREFS_MUTEX);
  VIEW = std::move(v);
}

void save_view() {
  RecursiveLock store(STORE_LOCK);
  settings::save("view.json", view_copy());
}

// Works on its own copy and judges each member separately, so a bad value leaves the old one in
// place without spoiling the rest of the patch.
Json _view_with(Json v, const Json& patch) {
  if (!patch.is_object()) return v;
  if (patch.contains("size") && one_of(patch["size"], {"s", "m", "l", "a"})) v["size"] = patch["size"];
  if (patch.contains("sortMode") &&
      one_of(patch["sortMode"], {"custom", "free", "problems", "alert", "name", "device", "rf", "batt"}))
    v["sortMode"] = patch["sortMode"];
  if (patch.contains("type")) {
    const Json& t = patch["type"];
    // A list is filtered and may end up empty. "all" is stored as the empty list, and a single
    // name such as "mic" becomes a list of one. Any other value changes nothing.
    if (t.is_array()) {
      Json kept = Json::array();
      for (const auto& e : t)
        if (one_of(e, {"mic", "iem", "batt"})) kept.push_back(e);
      v["type"] = kept;
    } else if (one_of(t, {"all"})) {
      v["type"] = Json::array();
    } else if (one_of(t, {"mic", "iem", "batt"})) {
      v["type"] = Json::array({t});
    }
  }
  for (const char* k : {"order", "hidden"})
    if (patch.contains(k) && patch[k].is_array()) v[k] = clean_keys(patch[k]);
  if (patch.contains("free") && patch["free"].is_object()) {
    const Json& f = patch["free"];
    // Keeps the last VIEW_LIST_MAX entries in iteration order: three too many means the first
    // three are passed over. The cut comes before the checks, so a refused entry among the rest
    // still uses up a place, unlike in clean_keys.
    size_t skip = f.size() > VIEW_LIST_MAX ? f.size() - VIEW_LIST_MAX : 0;
    Json kept = Json::object();
    size_t i = 0;
    for (auto it = f.begin(); it != f.end(); ++it, ++i) {
      if (i < skip) continue;
      const Json& xy = it.value();
      if (view_key_ok(Json(it.key())) && xy.is_array() && xy.size() == 2 && coord_ok(xy[0]) && coord_ok(xy[1]))
        kept[it.key()] = xy;
    }
    v["free"] = kept;
  }
  return v;
}

Json update_view(const Json& patch) {
  // Covers reading, merging and storing. Without it two patches at once could start from the same
  // view and the later one would undo the earlier.
  RecursiveLock store(STORE_LOCK);
  if (!patch.is_object()) return view_copy();
  Json v = _view_with(view_copy(), patch);
  {
    MutexLock hold(PREFS_MUTEX);
    VIEW = v;
  }
  try {
    // A failed write is logged, and the new view stays in use and is returned.
    settings::save("view.json", v);
  } catch (...) {
    dbg("view.json");
  }
  return v;
}

Json view_copy() {
  MutexLock hold(PREFS_MUTEX);
  return VIEW;
}

// Resets memory alone; files in the data folder stay, so tests pair this with a fresh folder.
void reset_host_prefs_for_tests() {
  MutexLock hold(PREFS_MUTEX);
  HOST_NAME.clear();
  HOST_ACCENT.clear();
  UPDATE_ON = true;
  STARTUP_ON.reset();
  STARTUP_PENDING = false;
  STARTUP_INFO = nullptr;
  SUMMARY = nullptr;
  VIEW = default_view();
}

}  // namespace tess::show
