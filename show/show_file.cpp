#include "show/show_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/hook.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "host/file_dialog.h"
#include "http/crypto.h"
#include "platform/thread_name.h"
#include "rf/location.h"
#include "show/annotations.h"
#include "show/blob_table.h"
#include "show/chat.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/jpeg_frame.h"
#include "show/key_index.h"
#include "show/monitor_lock.h"
#include "show/photos.h"
#include "show/scenes.h"
#include "show/show_data_lock.h"
#include "show/show_undo.h"

namespace tess::show {
namespace {

// Objects are kept in file order, and an ordered object finds a key by a linear scan, so
// one object with millions of members would take hours to parse: refused before parsing.
constexpr size_t SHOW_MEMBERS_MAX = 20000;

const char* const PATCH_FILE = "dante.json";

// The members of the show file in file order (the format). The modules' parts fill them;
// a part whose member is not named here follows the named ones.
const char* const FILE_ORDER[] = {"tsq",    "app",       "version",  "saved",      "labels",        "colors",
                                  "groups", "consolech", "iemlinks", "thresholds", "location",      "backups",
                                  "plan",   "scan",      "patches",  "photos",     "chat",          "view",
                                  "scenes", "walktests", "blobs",    "format",     "current_scene", "monitor_lock"};
// The members of the file itself, no module's part.
bool frame_member(const std::string& k) {
  return k == "tsq" || k == "app" || k == "version" || k == "saved" || k == "blobs" || k == "format";
}

// The installed parts in file order, held as long as the caller needs them.
struct OrderedParts {
  std::shared_ptr<const ShowPartList> all = show_parts();
  std::vector<const ShowPart*> list;
  OrderedParts() {
    auto rank = [](const std::string& m) {
      return std::find_if(std::begin(FILE_ORDER), std::end(FILE_ORDER), [&](const char* n) { return m == n; }) -
             std::begin(FILE_ORDER);
    };
    for (const ShowPart& p : *all) list.push_back(&p);
    std::stable_sort(list.begin(), list.end(),
                     [&](const ShowPart* a, const ShowPart* b) { return rank(a->member) < rank(b->member); });
  }
};

// The live files an open or a new show replaces (with "snapshots" when it replaces the scenes).
std::vector<std::string> live_files() {
  std::vector<std::string> out = {"current_file.json"};
  for (const ShowPart& p : *show_parts()) out.insert(out.end(), p.live_files.begin(), p.live_files.end());
  return out;
}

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
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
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
    if (static_cast<unsigned char>(*b) < 0x20 || static_cast<unsigned char>(*b) > 0x7E || *b == '\\') return false;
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
      while (after < end && (*after == ' ' || *after == '\n' || *after == '\r' || *after == '\t')) ++after;
      const bool is_key = after < end && *after == ':';
      if (!is_key && static_cast<size_t>(q - p - 1) >= LIFT_MIN && plain_ascii(p + 1, q)) {
        out.text.append(copied, p);
        const std::string placeholder = "\"\\u0001" + nonce + ":" + std::to_string(out.lifted.size()) + "\"";
        out.text += placeholder;
        out.lifted.emplace_back(p + 1, q);
        copied = q + 1;
        out.shifts.emplace_back(out.text.size(), static_cast<size_t>(copied - begin) - out.text.size());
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
    const bool ref = value.get_ref<const std::string&>().size() == 40 && b64 != &value.get_ref<const std::string&>();
    if (ref && !bytes_out && good_refs.count(value.get<std::string>())) return PhotoCheck::ok;
    auto bytes = base64_decode(*b64);
    if (!bytes) return PhotoCheck::bad;
    if (bytes->size() > SHOW_PHOTO_MAX) return PhotoCheck::too_large;
    if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8 || static_cast<unsigned char>((*bytes)[2]) != 0xFF ||
        !jpeg_frame(*bytes))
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
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "could not write " + path.string());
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
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not open " + dir.string());
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "could not write " + dir.string());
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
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
  const auto blob = [&](const std::string& bytes) { return p.blobs.add(bytes); };
  Json& h = p.head;
  h["tsq"] = 1;
  h["app"] = "Tessarine";
  h["version"] = VERSION;
  h["saved"] = core::wall_seconds();
  for (const ShowPart* part : OrderedParts().list) (part->tail ? p.tail : h)[part->member] = part->export_value(blob);
  // The format goes first of the tail, before any part's member.
  Json tail = Json::object();
  tail["format"] = SHOW_FORMAT;
  for (auto& [k, v] : p.tail.items()) tail[k] = std::move(v);
  p.tail = std::move(tail);
  return p;
}

void write_member(FileWriter& out, bool& first, const std::string& key, const Json& value) {
  out.put(first ? "" : ", ");
  first = false;
  out.put(to_json_text(Json(key)));
  out.put(": ");
  out.put(to_json_text(value));
}

// Show files are written one at a time, outside STORE_LOCK: the status payload takes that
// lock, and a show of photos on a slow disk takes seconds to write and flush. Only file work
// happens under it, so it is never held while STORE_LOCK is wanted.
Mutex SHOW_WRITE_MUTEX;
unsigned long long EXPORT_SEQ GUARDED_BY(STORE_LOCK) = 0;
// The newest export written to each path: an older one that reaches the disk later must not
// overwrite it.
std::map<std::string, unsigned long long> WRITTEN GUARDED_BY(SHOW_WRITE_MUTEX);

// The show to "<path>.tmp", synced, then renamed over the path: a reader (or a killed
// writer) finds the old file or the new one. revs gets STATIC_REV and CHAT_REV as exported.
void write_show(const fs::path& path, std::pair<long long, long long>* revs = nullptr) {
  ShowParts p;
  unsigned long long seq = 0;
  {
    RecursiveLock hold(STORE_LOCK);
    p = export_parts();
    seq = ++EXPORT_SEQ;
    if (revs) *revs = {STATIC_REV.load(), CHAT_REV.load()};
  }
  MutexLock writing(SHOW_WRITE_MUTEX);
  if (auto it = WRITTEN.find(path.string()); it != WRITTEN.end() && it->second > seq) return;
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
  WRITTEN[path.string()] = seq;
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
  for (const ShowPart* part : OrderedParts().list) {
    if (!part->reload) continue;
    try {
      part->reload();
    } catch (...) {
      dbg("reload " + part->member);
    }
  }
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
  ShowUndo undo(live_files(), moved);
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

// Import steps on a checked document, under STORE_LOCK inside the journal, in file order.
Json apply_show(const Json& d, const fs::path& staged) {
  Json applied = Json::object();
  const ShowImport in{d, staged};
  const OrderedParts parts;
  auto run = [&](const ShowPart& part) {
    auto it = d.find(part.member);
    Json got = part.import_value(it == d.end() ? nullptr : &*it, in);
    if (!got.is_null()) applied[part.member] = std::move(got);
  };
  // Readers that show the stores together (the status payload) see the show before or after
  // these steps; the late ones (the scenes, swapped in by one rename of their own) come after.
  {
    WriterLock readers_wait(SHOW_DATA_MUTEX);
    for (const ShowPart* part : parts.list)
      if (!part->late) run(*part);
  }
  for (const ShowPart* part : parts.list)
    if (part->late) run(*part);
  return applied;
}

std::string note_for(const ShowRead& read) {
  std::string note;
  const Json* format = read.doc.contains("format") ? &read.doc["format"] : nullptr;
  if (!read.unknown.empty()) {
    note = "made by a newer version: left out ";
    for (size_t i = 0; i < read.unknown.size() && i < 8; ++i) note += (i ? ", " : "") + short_key(read.unknown[i]);
    if (read.unknown.size() > 8) note += " and " + std::to_string(read.unknown.size() - 8) + " more";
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
Json apply_read(const ShowRead& read, const fs::path& staged, const std::optional<std::string>& opened_path,
                bool recovered = false) {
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
  if (!doc.is_object() || !doc.contains("tsq") || !rf::truthy(doc["tsq"])) return refused(NOT_A_SHOW);
  ShowRead r;
  const auto parts = show_parts();
  for (const auto& member : doc.items()) {
    const std::string& k = member.key();
    if (!frame_member(k) &&
        std::none_of(parts->begin(), parts->end(), [&](const ShowPart& p) { return p.member == k; }))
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
      if (got == PhotoCheck::bad) return refused("the photo of " + short_key(key) + " is not a JPEG picture");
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
          const std::string name = scene.contains("name") ? text_of(scene["name"]) : std::string("?");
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
    if (e.byte >= prep.text.size()) return refused(std::string(NOT_A_SHOW) + " (the file is cut short)");
    return refused(std::string(NOT_A_SHOW) + " (not JSON at byte " + std::to_string(prep.original_pos(e.byte)) + ")");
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
  std::pair<long long, long long> revs;
  write_show(path, &revs);
  RecursiveLock hold(STORE_LOCK);
  set_current_file(path);
  // A change made while the file was being written is not in it.
  DIRTY.store(STATIC_REV.load() != revs.first);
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
  NewResult out;
  // The safety copy is written before the lock is taken: no reader waits on its flush.
  if (!autosave(true)) {
    out.error = "could not write the safety copy " + autosave_path().string() + "; nothing was discarded";
    return out;
  }
  RecursiveLock hold(STORE_LOCK);
  try {
    as_one_change(true, [] {
      const OrderedParts parts;
      {
        WriterLock readers_wait(SHOW_DATA_MUTEX);
        for (const ShowPart* part : parts.list)
          if (part->reset && !part->late) part->reset();
      }
      for (const ShowPart* part : parts.list)
        if (part->reset && part->late) part->reset();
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
    {
      const long long rev = STATIC_REV.load(), chat = CHAT_REV.load();
      MutexLock h(AUTOSAVE_MUTEX);
      if (!force && rev == AUTOSAVED.static_rev && chat == AUTOSAVED.chat_rev) return false;
    }
    std::pair<long long, long long> revs;
    write_show(autosave_path(), &revs);
    MutexLock h(AUTOSAVE_MUTEX);
    AUTOSAVED = Autosaved{revs.first, revs.second, core::wall_seconds()};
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
    platform::name_thread("autosave");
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

void set_patches_reload_hook(std::function<void()> hook) {
  PATCHES_RELOAD.set(std::move(hook));
}

ShowPartList show_file_parts() {
  // A card map of the show: the members a show file carries, cut to their stored sizes.
  auto card_map = [](const char* member, const char* file, Json (*load)(), void (*save)(const Json&),
                     std::function<Json(const Json&)> clean, bool always, bool count) {
    ShowPart p;
    p.member = member;
    p.live_files = {file};
    p.export_value = [load](const auto&) { return load(); };
    p.import_value = [save, clean, always, count](const Json* v, const ShowImport&) -> Json {
      const bool given = v && v->is_object();
      if (given)
        save(clean(*v));
      else if (always)
        save(Json::object());
      return count ? Json(given ? v->size() : 0) : Json();
    };
    p.reset = [save] { save(Json::object()); };
    return p;
  };
  const auto same = [](const Json& v) { return v; };
  ShowPartList out;
  out.push_back(card_map(
      "labels", "labels.json", load_labels, save_labels, [](const Json& v) { return text_map(v, LABEL_MAX); }, false,
      true));
  out.push_back(card_map("colors", "colors.json", load_colors, save_colors, clean_colors, false, true));
  out.push_back(card_map("groups", "groups.json", load_groups, save_groups, group_map, false, true));
  out.push_back(card_map("consolech", "consolech.json", load_consolech, save_consolech, same, false, false));
  out.push_back(card_map("iemlinks", "iemlinks.json", load_iemlinks, save_iemlinks, same, true, false));

  ShowPart patches;
  patches.member = "patches";
  patches.live_files = {PATCH_FILE};
  patches.late = true;  // the audio module reloads them, outside the show-data lock
  patches.export_value = [](const auto&) {
    auto stored = settings::load(PATCH_FILE);
    return stored ? std::move(*stored) : Json::object();
  };
  patches.import_value = [](const Json* v, const ShowImport&) {
    if (!v || !v->is_object()) return Json();
    try {
      settings::write_file_atomic(core::data_path(PATCH_FILE), to_json_text(*v));
    } catch (...) {
      dbg("import patches");
    }
    patches_reloaded();
    return Json();
  };
  patches.reload = patches_reloaded;
  patches.reset = [] {
    settings::write_file_atomic(core::data_path(PATCH_FILE), "{}");
    patches_reloaded();
  };
  out.push_back(std::move(patches));

  ShowPart photos;
  photos.member = "photos";
  photos.live_files = {"photos"};
  photos.export_value = [](const auto& blob) {
    Json out = Json::object();
    const auto files = photo_files(photos_dir());
    reserve_members(out, files.size());
    for (const auto& [safe, path] : files) {
      auto bytes = read_bytes(path, PHOTO_MAX);
      if (bytes) append_new(out, safe, blob(*bytes));
    }
    return out;
  };
  photos.import_value = [](const Json* v, const ShowImport& in) {
    size_t n = 0;
    if (v && v->is_object()) {
      fs::create_directories(photos_dir());
      for (const auto& [safe, path] : photo_files(in.staged)) {
        fs::rename(path, photo_path(safe));
        ++n;
      }
      _changed();
    }
    return Json(n);
  };
  photos.reset = [] {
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
  };
  out.push_back(std::move(photos));

  out.push_back({.member = "chat",
                 .live_files = {"chat.json"},
                 .export_value = [](const auto&) { return chat_messages(); },
                 .import_value = import_array(chat_replace),
                 .reload = load_chat,
                 .reset = [] { chat_replace(Json::array()); }});
  out.push_back({.member = "view",
                 .live_files = {"view.json"},
                 .export_value = [](const auto&) { return view_copy(); },
                 .import_value = import_object(update_view),
                 .reload = load_view,
                 .reset =
                     [] {
                       update_view(Json{{"hidden", Json::array()},
                                        {"order", Json::array()},
                                        {"sortMode", "custom"},
                                        {"type", Json::array()},
                                        {"free", Json::object()}});
                     }});

  ShowPart scenes;
  scenes.member = "scenes";
  scenes.late = true;  // swapped in by one rename of their own
  scenes.export_value = [](const auto& blob) { return export_scenes(blob); };
  scenes.import_value = [](const Json* v, const ShowImport& in) {
    if (!v || !v->is_array()) return Json(0);
    static const Json NO_BLOBS = Json::object();
    auto blobs = in.doc.find("blobs");
    return Json(import_scenes(*v, blobs != in.doc.end() && blobs->is_object() ? *blobs : NO_BLOBS));
  };
  scenes.reset = [] { import_scenes(Json::array()); };
  out.push_back(std::move(scenes));

  ShowPart current;
  current.member = "current_scene";
  current.tail = true;
  current.late = true;  // after the scenes it names
  current.export_value = [](const auto&) {
    Json cur = current_scene();
    return cur.is_object() && cur.contains("name") && cur["name"].is_string() ? cur["name"] : Json(nullptr);
  };
  current.import_value = [](const Json* v, const ShowImport& in) {
    auto scenes = in.doc.find("scenes");
    if (!v || !v->is_string() || scenes == in.doc.end() || !scenes->is_array()) return Json();
    const Json index = list_snapshots();
    auto it = index.find(v->get<std::string>());
    if (it != index.end()) {
      std::optional<long long> n;
      if (it->is_object() && it->contains("n")) n = _scene_number((*it)["n"]);
      _set_current(v->get<std::string>(), n);
    }
    return Json();
  };
  current.reload = load_current_scene;
  current.reset = [] { _set_current(std::nullopt); };
  out.push_back(std::move(current));

  out.push_back({.member = "monitor_lock",
                 .live_files = {"monitor_lock.json"},
                 .export_value = [](const auto&) { return export_monitor_lock(); },
                 .import_value = import_object(import_monitor_lock),
                 .reload = load_monitor_lock,
                 .tail = true});
  return out;
}

void reset_show_file_for_tests() {
  MutexLock h(AUTOSAVE_MUTEX);
  AUTOSAVED = Autosaved{};
}

}  // namespace tess::show
