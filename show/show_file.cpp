#include "show/show_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/hook.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "host/file_dialog.h"
#include "http/crypto.h"
#include "monitor/thresholds.h"
#include "monitor/walk_recorder.h"
#include "rf/backups.h"
#include "rf/plan_store.h"
#include "rf/location.h"
#include "show/annotations.h"
#include "show/blob_table.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/jpeg_frame.h"
#include "show/key_index.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "show/monitor_lock.h"
#include "show/show_data_lock.h"
#include "show/show_undo.h"

namespace tess::show {
namespace {

// Objects are kept in file order, and an ordered object finds a key by a linear scan, so
// one object with millions of members would take hours to parse: refused before parsing.
constexpr size_t SHOW_MEMBERS_MAX = 20000;

const char* const PATCH_FILE = "dante.json";

// Every member this version writes, in file order.
const char* const KNOWN[] = {"tsq",      "app",     "version",   "saved",    "labels",
                             "colors",   "groups",  "consolech", "iemlinks", "thresholds",
                             "location", "backups", "plan",      "patches",  "photos",
                             "chat",     "view",    "scenes",    "walktests", "blobs",
                             "format",   "current_scene", "monitor_lock"};

// The live files an open or a new show replaces (with "snapshots" when it replaces the scenes).
const std::vector<std::string> LIVE_FILES = {
    "labels.json",     "colors.json",       "groups.json",   "consolech.json", "iemlinks.json",
    "thresholds.json", "chat.json",         "location.json", "backups.json",   PATCH_FILE,
    "view.json",       "current_file.json", "photos",        monitor::WALK_ATTACHED_FILE, rf::PLAN_FILE,
    "monitor_lock.json"};

Hook<void()> PATCHES_RELOAD;

struct Autosaved {
  long long static_rev = 0, chat_rev = 0;
  double ts = 0;
};
Mutex AUTOSAVE_MUTEX;
Autosaved AUTOSAVED GUARDED_BY(AUTOSAVE_MUTEX);

std::mutex LOOP_MUTEX;
std::condition_variable LOOP_WAKE;
bool LOOP_STOP = false;  // guarded by LOOP_MUTEX (std::mutex for the condition variable)
std::atomic<bool> LOOP_STARTED{false};
std::atomic<unsigned> STAGE_COUNTER{0};

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void patches_reloaded() {
  const auto hook = PATCHES_RELOAD.get();
  if (!hook) return;
  try {
    hook();
  } catch (...) {
    dbg("patches reload");
  }
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return to_json_text(v);
}

bool ends_with_tsq(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return tail == ".tsq";
}

// ------------------------------------------------------------------ reading

// The text as the parser gets it: nesting depth and object sizes checked without parsing
// (nlohmann's parser recurses once per level, and an ordered object grows in quadratic
// time), and every long plain string value (the photos' base64) lifted out and replaced by
// a placeholder, because the parser copies a string one character at a time while lifting
// it is one memcpy. The placeholders carry a nonce, so no text of the file can pass for one.
struct Prepared {
  std::string fault;  // empty when the text is fit to parse
  std::string text;
  std::string mark;  // "\x01<nonce>:"
  std::vector<std::string> lifted;
  // (position in text just after a placeholder, bytes the original had more up to there)
  std::vector<std::pair<size_t, size_t>> shifts;
  size_t original_pos(size_t pos) const {
    size_t delta = 0;
    for (const auto& [at, d] : shifts)
      if (at <= pos) delta = d;
    return pos + delta;
  }
};

constexpr size_t LIFT_MIN = 2048;

bool plain_ascii(const char* b, const char* e) {
  for (; b < e; ++b)
    if (static_cast<unsigned char>(*b) < 0x20 || static_cast<unsigned char>(*b) > 0x7E ||
        *b == '\\')
      return false;
  return true;
}

Prepared prepare_text(std::string_view s) {
  Prepared out;
  const std::string nonce = http::hex(http::secure_random_bytes(8));
  out.mark = "\x01" + nonce + ":";
  struct Level {
    bool object;
    size_t members;
  };
  Level stack[SHOW_DEPTH_MAX + 1];
  int depth = 0;
  const char* begin = s.data();
  const char* p = begin;
  const char* end = p + s.size();
  const char* copied = begin;  // s up to here is in out.text
  out.text.reserve(std::min<size_t>(s.size(), 1 << 20));
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      // The closing quote is one not preceded by an odd run of backslashes.
      const char* q = p + 1;
      while (true) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
        if (!q) break;
        const char* b = q;
        while (b > p + 1 && b[-1] == '\\') --b;
        if (((q - b) & 1) == 0) break;
        ++q;
      }
      if (!q) break;  // unterminated: the parser reports it
      if (static_cast<size_t>(q - p - 1) > SHOW_TEXT_MAX) {
        out.fault = "a text longer than " + std::to_string(SHOW_TEXT_MAX >> 20) + " MB";
        return out;
      }
      const char* after = q + 1;
      while (after < end && (*after == ' ' || *after == '\n' || *after == '\r' || *after == '\t'))
        ++after;
      const bool is_key = after < end && *after == ':';
      if (!is_key && static_cast<size_t>(q - p - 1) >= LIFT_MIN && plain_ascii(p + 1, q)) {
        out.text.append(copied, p);
        const std::string placeholder =
            "\"\\u0001" + nonce + ":" + std::to_string(out.lifted.size()) + "\"";
        out.text += placeholder;
        out.lifted.emplace_back(p + 1, q);
        copied = q + 1;
        out.shifts.emplace_back(out.text.size(),
                                static_cast<size_t>(copied - begin) - out.text.size());
      }
      p = q + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == SHOW_DEPTH_MAX) {
        out.fault = "nested deeper than " + std::to_string(SHOW_DEPTH_MAX) + " levels";
        return out;
      }
      stack[depth++] = Level{c == '{', 1};
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth > 0 && stack[depth - 1].object) {
      if (++stack[depth - 1].members > SHOW_MEMBERS_MAX) {
        out.fault = "an object with more than " + std::to_string(SHOW_MEMBERS_MAX) + " members";
        return out;
      }
    }
    ++p;
  }
  out.text.append(copied, end);
  return out;
}

// Puts the lifted strings back in place of their placeholders.
void restore_lifted(Json& v, Prepared& prep) {
  if (prep.lifted.empty()) return;
  if (v.is_string()) {
    std::string& t = v.get_ref<std::string&>();
    if (t.size() > prep.mark.size() && t.compare(0, prep.mark.size(), prep.mark) == 0) {
      const size_t n = std::strtoul(t.c_str() + prep.mark.size(), nullptr, 10);
      if (n < prep.lifted.size()) t = std::move(prep.lifted[n]);
    }
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) restore_lifted(child, prep);
  }
}

// A photo value's bytes: a blob reference, else inline base64.
enum class PhotoCheck { ok, too_large, bad };

struct PhotoChecker {
  const Json& blobs;
  KeyIndex index;
  std::unordered_set<std::string> good_refs;

  explicit PhotoChecker(const Json& b) : blobs(b), index(b) {}

  // The base64 text a value stands for, or null.
  const std::string* source(const Json& value) const {
    if (!value.is_string()) return nullptr;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() == 40)
      if (const Json* blob = index.find(text))
        return blob->is_string() ? &blob->get_ref<const std::string&>() : nullptr;
    return &text;
  }

  PhotoCheck check(const Json& value, std::string* bytes_out = nullptr) {
    const std::string* b64 = source(value);
    if (!b64) return PhotoCheck::bad;
    if (b64->size() / 4 * 3 > SHOW_PHOTO_MAX + 2) return PhotoCheck::too_large;
    const bool ref = value.get_ref<const std::string&>().size() == 40 &&
                     b64 != &value.get_ref<const std::string&>();
    if (ref && !bytes_out && good_refs.count(value.get<std::string>())) return PhotoCheck::ok;
    auto bytes = base64_decode(*b64);
    if (!bytes) return PhotoCheck::bad;
    if (bytes->size() > SHOW_PHOTO_MAX) return PhotoCheck::too_large;
    if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8 ||
        static_cast<unsigned char>((*bytes)[2]) != 0xFF || !jpeg_frame(*bytes))
      return PhotoCheck::bad;
    if (ref) good_refs.insert(value.get<std::string>());
    if (bytes_out) *bytes_out = std::move(*bytes);
    return PhotoCheck::ok;
  }
};

std::string short_key(const std::string& key) {
  std::string k = cut_chars(key, 40);
  for (char& c : k)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return k;
}

ShowRead refused(std::string why) {
  ShowRead r;
  r.error = std::move(why);
  return r;
}

// ------------------------------------------------------------------ writing

class FileWriter {
 public:
  explicit FileWriter(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + path.string());
    buf_.reserve(CHUNK);
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void put(std::string_view s) {
    if (buf_.size() + s.size() > CHUNK) flush();
    if (s.size() > CHUNK) return raw(s);
    buf_.append(s);
  }
  void finish(bool sync = true) {
    flush();
    if (sync && ::fsync(fd_) != 0) fail();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail();
  }

 private:
  static constexpr size_t CHUNK = 1 << 20;
  void flush() {
    raw(buf_);
    buf_.clear();
  }
  void raw(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail();
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  [[noreturn]] void fail() {
    throw std::system_error(errno, std::generic_category(), "could not write " + path_.string());
  }
  fs::path path_;
  int fd_ = -1;
  std::string buf_;
};

// One flush of the file system holding the folder, instead of one per staged photo.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "could not open " + dir.string());
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0)
    throw std::system_error(err, std::generic_category(), "could not write " + dir.string());
}

// The show in three parts so the blob table, most of the file, is written without being
// copied into one text first.
struct ShowParts {
  Json head = Json::object();
  BlobTable blobs;
  Json tail = Json::object();
};

std::vector<std::pair<std::string, fs::path>> photo_files(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".jpg") != 0) continue;
    if (!e.is_regular_file(ec)) continue;
    out.emplace_back(name.substr(0, name.size() - 4), e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> read_bytes(const fs::path& p, std::uintmax_t limit) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) <= limit) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

ShowParts export_parts() {
  RecursiveLock hold(STORE_LOCK);
  ShowParts p;
  Json photos = Json::object();
  const auto files = photo_files(photos_dir());
  reserve_members(photos, files.size());
  for (const auto& [safe, path] : files) {
    auto bytes = read_bytes(path, PHOTO_MAX);
    if (!bytes) continue;
    append_new(photos, safe, p.blobs.add(*bytes));
  }
  Json patches = Json::object();
  if (auto stored = settings::load(PATCH_FILE)) patches = std::move(*stored);
  Json scenes = export_scenes([&](const std::string& bytes) { return p.blobs.add(bytes); });
  Json& h = p.head;
  h["tsq"] = 1;
  h["app"] = "Tessarine";
  h["version"] = VERSION;
  h["saved"] = wall_now();
  h["labels"] = load_labels();
  h["colors"] = load_colors();
  h["groups"] = load_groups();
  h["consolech"] = load_consolech();
  h["iemlinks"] = load_iemlinks();
  h["thresholds"] = monitor::thresholds_json();
  h["location"] = rf::export_location();
  h["backups"] = rf::export_backups();
  h["plan"] = rf::export_plan();
  h["patches"] = std::move(patches);
  h["photos"] = std::move(photos);
  h["chat"] = chat_messages();
  h["view"] = view_copy();
  h["scenes"] = std::move(scenes);
  h["walktests"] = monitor::walk_show_export();
  p.tail["format"] = SHOW_FORMAT;
  Json current = current_scene();
  p.tail["current_scene"] =
      current.is_object() && current.contains("name") && current["name"].is_string()
          ? current["name"]
          : Json(nullptr);
  p.tail["monitor_lock"] = export_monitor_lock();
  return p;
}

void write_member(FileWriter& out, bool& first, const std::string& key, const Json& value) {
  out.put(first ? "" : ", ");
  first = false;
  out.put(to_json_text(Json(key)));
  out.put(": ");
  out.put(to_json_text(value));
}

// The show to "<path>.tmp", synced, then renamed over the path: a reader (or a killed
// writer) finds the old file or the new one.
void write_show(const fs::path& path) {
  RecursiveLock hold(STORE_LOCK);
  ShowParts p = export_parts();
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    FileWriter out(tmp);
    bool first = true;
    out.put("{");
    for (const auto& [k, v] : p.head.items()) write_member(out, first, k, v);
    out.put(", \"blobs\": {");
    bool first_blob = true;
    // References are hex and base64 is plain ASCII: nothing in them needs escaping.
    for (const auto& [ref, b64] : p.blobs.json().items()) {
      out.put(first_blob ? "\"" : ", \"");
      first_blob = false;
      out.put(ref);
      out.put("\": \"");
      out.put(b64.get_ref<const std::string&>());
      out.put("\"");
    }
    out.put("}");
    for (const auto& [k, v] : p.tail.items()) write_member(out, first, k, v);
    out.put("}");
    out.finish();
  }
  fs::rename(tmp, path);
}

// ------------------------------------------------------------------ applying

fs::path new_stage_dir() {
  return core::data_path(std::string(STAGE_PREFIX) + std::to_string(::getpid()) + "." +
                         std::to_string(STAGE_COUNTER.fetch_add(1)));
}

// Removes a stage folder on every way out.
struct StageDir {
  fs::path path;
  ~StageDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Json text_map(const Json& in, size_t max) {
  Json out = Json::object();
  reserve_members(out, in.size());
  std::unordered_set<std::string> seen;
  for (const auto& [k, v] : in.items()) {
    if (v.is_null() || !seen.insert(k).second) continue;
    append_new(out, k, cut_chars(text_of(v), max));
  }
  return out;
}

Json group_map(const Json& in) {
  Json out = Json::object();
  reserve_members(out, in.size());
  std::unordered_set<std::string> seen;
  for (const auto& [k, v] : in.items()) {
    std::string g = cut_chars(group_chars(v.is_null() ? std::string() : text_of(v)), GROUP_MAX);
    if (!g.empty() && seen.insert(k).second) append_new(out, k, std::move(g));
  }
  return out;
}

// Puts the values held in memory back to what the restored files say.
void reload_live_values() {
  auto step = [](const char* what, auto&& fn) {
    try {
      fn();
    } catch (...) {
      dbg(what);
    }
  };
  step("reload thresholds", [] { monitor::load_thresholds(); });
  step("reload location", [] { rf::load_location(); });
  step("reload backups", [] { rf::load_backups(); });
  step("reload plan", [] { rf::load_plan(); });
  step("reload view", [] { load_view(); });
  step("reload monitor lock", [] { load_monitor_lock(); });
  step("reload chat", [] { load_chat(); });
  step("reload scene", [] { load_current_scene(); });
  patches_reloaded();
}

// Runs change() over the live files inside the undo journal. On a failure the previous
// show is put back (files and the values in memory) and the failure goes on to the caller.
template <class F>
void as_one_change(bool replaces_scenes, F&& change) {
  RecursiveLock hold(STORE_LOCK);
  std::vector<std::string> moved;
  if (replaces_scenes) moved.push_back(scene_root().filename().string());
  const auto prev_file = current_file();
  const bool prev_dirty = DIRTY.load();
  ShowUndo undo(LIVE_FILES, moved);
  try {
    change();
    undo.commit();
  } catch (...) {
    undo.rollback();
    reload_live_values();
    set_current_file(prev_file);
    DIRTY.store(prev_dirty);
    _changed(false);
    throw;
  }
}

// Import steps on a checked document, under STORE_LOCK inside the journal.
Json apply_show(const Json& d, const fs::path& staged) {
  Json applied = Json::object();
  auto member = [&](const char* k) -> const Json* {
    auto it = d.find(k);
    return it == d.end() ? nullptr : &*it;
  };
  auto count = [&](const char* k) {
    return member(k) && member(k)->is_object() ? member(k)->size() : 0;
  };
  applied["labels"] = count("labels");
  applied["colors"] = count("colors");
  applied["groups"] = count("groups");
  // Readers that show the stores together (the status payload) see the show before or after
  // these steps; the scenes, swapped in by one rename of their own, come after.
  bool patches = false;
  {
    WriterLock readers_wait(SHOW_DATA_MUTEX);
    if (const Json* v = member("labels"); v && v->is_object()) save_labels(text_map(*v, LABEL_MAX));
    if (const Json* v = member("colors"); v && v->is_object()) save_colors(clean_colors(*v));
    if (const Json* v = member("groups"); v && v->is_object()) save_groups(group_map(*v));
    if (const Json* v = member("consolech"); v && v->is_object()) save_consolech(*v);
    {
      const Json* v = member("iemlinks");
      save_iemlinks(v && v->is_object() ? *v : Json::object());
    }
    if (const Json* v = member("thresholds"); v && v->is_object())
      monitor::apply_thresholds_clamped(*v);
    if (const Json* v = member("chat"); v && v->is_array()) chat_replace(*v);
    try {
      monitor::save_thresholds();
    } catch (...) {
      dbg("import thresholds");
    }
    if (const Json* v = member("location"); v && v->is_object()) rf::import_location(*v);
    size_t backups = 0;
    if (const Json* v = member("backups"); v && v->is_array()) backups = rf::import_backups(*v);
    applied["backups"] = backups;
    // A show saved before plans existed has none: the plan of the show it replaces goes.
    const Json* plan = member("plan");
    applied["plan"] = rf::import_plan(plan ? *plan : Json(nullptr));
    if (const Json* v = member("patches"); v && v->is_object()) {
      try {
        settings::write_file_atomic(core::data_path(PATCH_FILE), to_json_text(*v));
      } catch (...) {
        dbg("import patches");
      }
      patches = true;
    }
    size_t photos = 0;
    if (const Json* v = member("photos"); v && v->is_object()) {
      fs::create_directories(photos_dir());
      for (const auto& [safe, path] : photo_files(staged)) {
        fs::rename(path, photo_path(safe));
        ++photos;
      }
      _changed();
    }
    applied["photos"] = photos;
    if (const Json* v = member("view"); v && v->is_object()) update_view(*v);
    // Shows from before walk tests attach none.
    const Json* walks = member("walktests");
    applied["walktests"] = monitor::walk_show_import(walks ? *walks : Json::array());
    if (const Json* v = member("monitor_lock"); v && v->is_object()) import_monitor_lock(*v);
  }
  if (patches) patches_reloaded();
  int scenes = 0;
  if (const Json* v = member("scenes"); v && v->is_array()) {
    static const Json NO_BLOBS = Json::object();
    const Json* blobs = member("blobs");
    scenes = import_scenes(*v, blobs && blobs->is_object() ? *blobs : NO_BLOBS);
    if (const Json* cur = member("current_scene"); cur && cur->is_string()) {
      const Json index = list_snapshots();
      auto it = index.find(cur->get<std::string>());
      if (it != index.end()) {
        std::optional<long long> n;
        if (it->is_object() && it->contains("n")) n = _scene_number((*it)["n"]);
        _set_current(cur->get<std::string>(), n);
      }
    }
  }
  applied["scenes"] = scenes;
  return applied;
}

std::string note_for(const ShowRead& read) {
  std::string note;
  const Json* format = read.doc.contains("format") ? &read.doc["format"] : nullptr;
  if (!read.unknown.empty()) {
    note = "made by a newer version: left out ";
    for (size_t i = 0; i < read.unknown.size() && i < 8; ++i)
      note += (i ? ", " : "") + short_key(read.unknown[i]);
    if (read.unknown.size() > 8)
      note += " and " + std::to_string(read.unknown.size() - 8) + " more";
  }
  if (format && format->is_number() && format->get<double>() > SHOW_FORMAT) {
    if (note.empty()) note = "made by a newer version";
    note += " (photo layout " + to_json_text(*format) + ")";
  }
  return note;
}

// The checked document applied: photos staged first, then the live files in one change.
// A recovered copy (the autosave) is no document of its own: the show comes back unsaved and
// with no file, so the next save asks where it goes instead of writing over the safety copy.
Json apply_read(const ShowRead& read, const fs::path& staged,
                const std::optional<std::string>& opened_path, bool recovered = false) {
  Json applied;
  const bool scenes = read.doc.contains("scenes") && read.doc["scenes"].is_array();
  as_one_change(scenes, [&] {
    applied = apply_show(read.doc, staged);
    if (opened_path || recovered) {
      set_current_file(recovered ? std::nullopt : opened_path);
      DIRTY.store(recovered);
      _remember_file();
    }
  });
  return applied;
}

// The whole check of a parsed file. With a stage folder the card photos, decoded once for
// the check, are written there for the apply.
ShowRead check_doc(Json doc, const fs::path* stage) {
  if (!doc.is_object() || !doc.contains("tsq") || !rf::truthy(doc["tsq"]))
    return refused(NOT_A_SHOW);
  ShowRead r;
  for (const auto& member : doc.items()) {
    const std::string& k = member.key();
    if (std::find_if(std::begin(KNOWN), std::end(KNOWN), [&](const char* n) { return k == n; }) ==
        std::end(KNOWN))
      r.unknown.push_back(k);
  }
  static const Json NO_BLOBS = Json::object();
  const Json& blobs = doc.contains("blobs") && doc["blobs"].is_object() ? doc["blobs"] : NO_BLOBS;
  PhotoChecker checker(blobs);
  if (stage) fs::create_directories(*stage);
  if (doc.contains("photos") && doc["photos"].is_object()) {
    std::string bytes;
    for (const auto& [key, value] : doc["photos"].items()) {
      const std::string safe = safe_key(key);
      if (safe.empty()) continue;
      const PhotoCheck got = checker.check(value, stage ? &bytes : nullptr);
      if (got == PhotoCheck::bad)
        return refused("the photo of " + short_key(key) + " is not a JPEG picture");
      if (got == PhotoCheck::ok && stage) {
        FileWriter out(*stage / (safe + ".jpg"));
        out.put(bytes);
        out.finish(false);
      }
    }
  }
  if (doc.contains("scenes") && doc["scenes"].is_array()) {
    Json& scenes = doc["scenes"];
    if (scenes.size() > SHOW_SCENES_MAX)
      return refused("too many scenes (" + std::to_string(scenes.size()) + "; at most " +
                     std::to_string(SHOW_SCENES_MAX) + ")");
    for (Json& scene : scenes) {
      if (!scene.is_object()) continue;
      if (scene.contains("meta") && scene["meta"].is_object()) {
        Json& meta = scene["meta"];
        if (meta.contains("n") && !_scene_number(meta["n"])) meta.erase("n");
      }
      if (!scene.contains("photos") || !scene["photos"].is_object()) continue;
      for (const auto& [key, value] : scene["photos"].items()) {
        if (safe_key(key).empty()) continue;
        if (checker.check(value) == PhotoCheck::bad) {
          const std::string name =
              scene.contains("name") ? text_of(scene["name"]) : std::string("?");
          return refused("a photo of scene " + short_key(name) + " is not a JPEG picture");
        }
      }
    }
  }
  if (stage) sync_folder(*stage);
  r.ok = true;
  r.doc = std::move(doc);
  return r;
}

ShowRead read_text(std::string_view bytes, const fs::path* stage) {
  if (bytes.empty()) return refused(std::string(NOT_A_SHOW) + " (the file is empty)");
  if (bytes.size() > SHOW_FILE_MAX) return refused("the file is too large");
  Prepared prep = prepare_text(bytes);
  if (!prep.fault.empty()) return refused(std::string(NOT_A_SHOW) + " (" + prep.fault + ")");
  Json doc;
  try {
    doc = Json::parse(prep.text.begin(), prep.text.end());
  } catch (const Json::parse_error& e) {
    if (e.byte >= prep.text.size())
      return refused(std::string(NOT_A_SHOW) + " (the file is cut short)");
    return refused(std::string(NOT_A_SHOW) + " (not JSON at byte " +
                   std::to_string(prep.original_pos(e.byte)) + ")");
  } catch (const Json::exception&) {
    // A number beyond any double: nlohmann gives up with out_of_range, not a parse error.
    return refused(std::string(NOT_A_SHOW) + " (a number out of range)");
  }
  prep.text = std::string();
  restore_lifted(doc, prep);
  return check_doc(std::move(doc), stage);
}

}  // namespace

// ------------------------------------------------------------------ public

ShowRead read_show_text(std::string_view bytes) {
  return read_text(bytes, nullptr);
}

ShowRead check_show(Json doc) {
  return check_doc(std::move(doc), nullptr);
}

Json export_show() {
  ShowParts p = export_parts();
  Json out = std::move(p.head);
  out["blobs"] = p.blobs.take();
  for (auto& [k, v] : p.tail.items()) out[k] = v;
  return out;
}

Json import_show(const Json& doc) {
  StageDir stage{new_stage_dir()};
  ShowRead read;
  try {
    read = check_doc(doc, &stage.path);
  } catch (const std::exception& e) {
    return Json{{"ok", 0}, {"error", e.what()}};
  }
  if (!read.ok) return Json{{"ok", 0}, {"error", read.error}};
  try {
    Json applied = apply_read(read, stage.path, std::nullopt);
    return Json{{"ok", 1}, {"applied", applied}, {"note", note_for(read)}};
  } catch (const std::exception& e) {
    return Json{{"ok", 0}, {"error", e.what()}};
  }
}

bool save_show_to(const std::string& path) {
  if (path.empty() || !ends_with_tsq(path)) return false;
  RecursiveLock hold(STORE_LOCK);
  write_show(path);
  set_current_file(path);
  DIRTY.store(false);
  _remember_file();
  return true;
}

// Callers match the refusal's text, so it stays exact; the reason travels beside it.
static void refuse(OpenResult& out, const std::string& reason) {
  static const std::string NOT_SHOW = "not a Tessarine show file";
  out.error = NOT_SHOW;
  if (reason.rfind(NOT_SHOW + " (", 0) == 0 && reason.back() == ')')
    out.why = reason.substr(NOT_SHOW.size() + 2, reason.size() - NOT_SHOW.size() - 3);
  else if (reason != NOT_SHOW)
    out.why = reason;
}

OpenResult open_show(const std::string& path, bool recovered) {
  OpenResult out;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "could not read " + fs::path(path).filename().string();
    return out;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > SHOW_FILE_MAX) {
    refuse(out, "the file is too large (" + std::to_string(st.st_size / (1024 * 1024)) + " MB; at most " +
                    std::to_string(SHOW_FILE_MAX / (1024 * 1024)) + " MB)");
    return out;
  }
  StageDir stage{new_stage_dir()};
  ShowRead read;
  try {
    auto bytes = read_bytes(path, SHOW_FILE_MAX);
    if (!bytes) {
      out.error = "could not read " + fs::path(path).filename().string();
      return out;
    }
    read = read_text(*bytes, &stage.path);
  } catch (const std::exception& e) {
    out.error = std::string("could not read the show: ") + e.what();
    return out;
  }
  if (!read.ok) {
    refuse(out, read.error);
    return out;
  }
  try {
    apply_read(read, stage.path, path, recovered);
  } catch (const std::exception& e) {
    out.error = std::string("could not open the show, the previous one is kept: ") + e.what();
    return out;
  }
  out.ok = true;
  out.note = note_for(read);
  return out;
}

bool open_show_from(const std::string& path) {
  return open_show(path).ok;
}

NewResult new_show_checked() {
  RecursiveLock hold(STORE_LOCK);
  NewResult out;
  if (!autosave(true)) {
    out.error =
        "could not write the safety copy " + autosave_path().string() + "; nothing was discarded";
    return out;
  }
  try {
    as_one_change(true, [] {
      {
        WriterLock readers_wait(SHOW_DATA_MUTEX);
        for (auto save : {save_labels, save_colors, save_groups, save_consolech, save_iemlinks})
          save(Json::object());
        chat_replace(Json::array());
        std::error_code ec;
        for (const auto& [safe, path] : photo_files(photos_dir())) {
          fs::remove(path, ec);
          if (ec) {
            try {
              throw std::system_error(ec);
            } catch (...) {
              dbg("new show photo");
            }
          }
        }
        rf::new_show_backups();
        monitor::walk_show_new();
        rf::new_show_plan();
        settings::write_file_atomic(core::data_path(PATCH_FILE), "{}");
        update_view(Json{{"hidden", Json::array()},
                         {"order", Json::array()},
                         {"sortMode", "custom"},
                         {"type", Json::array()},
                         {"free", Json::object()}});
      }
      patches_reloaded();
      import_scenes(Json::array());
      _set_current(std::nullopt);
      set_current_file(std::nullopt);
      DIRTY.store(false);
      _remember_file();
    });
  } catch (const std::exception& e) {
    out.error = std::string("could not start a new show, the previous one is kept: ") + e.what();
    return out;
  }
  _changed(false);
  // The blank show is not worth a safety copy: the next autosave waits for a real change,
  // so "Autosave.tsq" keeps the show just discarded.
  {
    MutexLock h(AUTOSAVE_MUTEX);
    AUTOSAVED.static_rev = STATIC_REV.load();
    AUTOSAVED.chat_rev = CHAT_REV.load();
  }
  out.ok = true;
  return out;
}

bool new_show() {
  return new_show_checked().ok;
}

fs::path autosave_path() {
#if defined(__APPLE__)
  return core::data_path("shows") / AUTOSAVE_NAME;
#else
  return host::shows_dir() / AUTOSAVE_NAME;
#endif
}

bool autosave(bool force) {
  try {
    RecursiveLock hold(STORE_LOCK);
    const long long rev = STATIC_REV.load(), chat = CHAT_REV.load();
    {
      MutexLock h(AUTOSAVE_MUTEX);
      if (!force && rev == AUTOSAVED.static_rev && chat == AUTOSAVED.chat_rev) return false;
    }
    write_show(autosave_path());
    MutexLock h(AUTOSAVE_MUTEX);
    AUTOSAVED = Autosaved{rev, chat, wall_now()};
    return true;
  } catch (...) {
    return false;
  }
}

void _autosave_loop() {
  std::unique_lock<std::mutex> hold(LOOP_MUTEX);
  while (!LOOP_STOP) {
    if (LOOP_WAKE.wait_for(hold, std::chrono::seconds(30), [] { return LOOP_STOP; })) break;
    hold.unlock();
    try {
      autosave();
    } catch (...) {
      dbg("autosave");
    }
    hold.lock();
  }
}

void start_autosave_thread() {
  if (LOOP_STARTED.exchange(true)) return;
  {
    std::lock_guard<std::mutex> hold(LOOP_MUTEX);
    LOOP_STOP = false;
  }
  std::thread([] {
    pthread_setname_np(pthread_self(), "autosave");
    _autosave_loop();
  }).detach();
}

void stop_autosave_thread() {
  {
    std::lock_guard<std::mutex> hold(LOOP_MUTEX);
    LOOP_STOP = true;
  }
  LOOP_WAKE.notify_all();
  LOOP_STARTED.store(false);
}

Json show_summary() {
  const auto file = current_file();
  Json autosave_file = nullptr, autosave_ts = nullptr;
  struct stat st {};
  const fs::path as = autosave_path();
  if (::stat(as.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    autosave_file = as.string();
    autosave_ts = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  }
  return Json{{"file", file ? Json(*file) : Json(nullptr)},
              {"dirty", DIRTY.load()},
              {"scenes", list_snapshots().size()},
              {"labels", load_labels().size()},
              {"autosave", autosave_file},
              {"autosave_ts", autosave_ts}};
}

void set_patches_reload_hook(std::function<void()> hook) { PATCHES_RELOAD.set(std::move(hook)); }

void reset_show_file_for_tests() {
  MutexLock h(AUTOSAVE_MUTEX);
  AUTOSAVED = Autosaved{};
}

}  // namespace tess::show
