#include "show/scenes.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/hook.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "http/crypto.h"
#include "platform/thread_name.h"
#include "show/annotations.h"
#include "show/blob_table.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/jpeg_frame.h"
#include "show/key_index.h"
#include "show/key_moves.h"
#include "show/photos.h"
#include "show/show_data_lock.h"

namespace tess::show {

SharedMutex SHOW_DATA_MUTEX;

namespace {

namespace fs = std::filesystem;

const char* const INDEX = "index.json";
const char* const META = "meta.json";
const char* const CURRENT = "current.json";
const char* const ARCHIVE = "_archive";
// The recall in progress: what it stages and renames, so a killed process can finish it.
const char* const RECALL_JOURNAL = "recall.journal";
// Staged copies carry this suffix until the recall renames them into place.
const char* const STAGED = ".recall";
const char* const STORES[] = {"labels", "colors", "groups", "consolech", "iemlinks"};

Mutex CURRENT_SCENE_MUTEX;
std::optional<std::string> CURRENT_NAME GUARDED_BY(CURRENT_SCENE_MUTEX);
std::optional<long long> CURRENT_N GUARDED_BY(CURRENT_SCENE_MUTEX);

std::atomic<void (*)(int)> RECALL_STEP_HOOK{nullptr};
int RECALL_STEP = 0;
void recall_step() {
  if (auto hook = RECALL_STEP_HOOK.load()) hook(RECALL_STEP++);
}

Hook<SceneOwner()> OWNER_SOURCE;

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Plain write for the many small files of an import or a staged folder: the folder or the
// index written after them is what makes them count.
void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + path.string());
}

// A folder name under the scene root is a slug only when it is its own safe key: letters and
// digits of any script and "_", so never "." or "..", never a separator, never "_archive".
bool slug_ok(const std::string& s) {
  return !s.empty() && s.size() <= 240 && s != ARCHIVE && safe_key(s) == s;
}

// Stored photo files are "<safe key>.jpg".
std::optional<std::string> photo_stem(const std::string& file) {
  if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".jpg") != 0) return std::nullopt;
  std::string stem = file.substr(0, file.size() - 4);
  if (stem.empty() || safe_key(stem) != stem) return std::nullopt;
  return stem;
}

// Safe keys of the regular ".jpg" files of a folder, sorted.
std::vector<std::string> jpg_stems(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto stem = photo_stem(it->path().filename().string());
    if (stem && it->is_regular_file(ec)) out.push_back(*stem);
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path entry_dir(const std::string& name, const Json& entry) {
  auto it = entry.find("slug");
  if (it != entry.end() && it->is_string() && slug_ok(it->get<std::string>()))
    return scene_root() / it->get<std::string>();
  return scene_root() / _snap_slug(name);
}

std::optional<Json> read_meta(const fs::path& dir) {
  auto bytes = read_bytes(dir / META);
  if (!bytes) return std::nullopt;
  Json meta = Json::parse(*bytes, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return std::nullopt;
  return meta;
}

// Replaced whole, but not synced: a renumbering of thousands of scenes would otherwise sync
// thousands of times, and the synced index is what numbers and names the scenes.
void write_meta(const fs::path& dir, const Json& meta) {
  const fs::path file = dir / META;
  fs::path tmp = file;
  tmp += ".tmp";
  put_file(tmp, to_json_text(meta));
  fs::rename(tmp, file);
}

// The index is what counts, so a record that cannot follow is logged and left.
void set_meta_member(const fs::path& dir, const char* key, const Json& value) {
  try {
    auto rec = read_meta(dir);
    if (!rec) throw std::runtime_error("scene record unreadable: " + dir.filename().string());
    (*rec)[key] = value;
    write_meta(dir, *rec);
  } catch (...) {
    dbg(std::string("scene meta ") + key);
  }
}

// A new scene's folder: its slug, or the slug with "_2", "_3", ... when another entry uses it.
std::string fresh_slug(const Json& index, const std::string& name) {
  std::unordered_set<std::string> used;
  for (const auto& [k, v] : index.items()) used.insert(entry_dir(k, v).filename().string());
  const std::string base = _snap_slug(name);
  std::string slug = base;
  for (int i = 2; used.count(slug) || !slug_ok(slug); ++i) slug = base + "_" + std::to_string(i);
  return slug;
}

// Replaces a folder by a fully written one in a single step.
void swap_in(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::rename(staged, target);
    return;
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staged, ec);
    return;
  }
  // A file system without exchange: the old folder steps aside first.
  fs::path old = target;
  old += ".old";
  fs::remove_all(old, ec);
  fs::rename(target, old);
  fs::rename(staged, target);
  fs::remove_all(old, ec);
}

// Scene and live photos share their bytes through hard links: a recall or capture of a
// large show then writes almost nothing. This is sound because photo files are only ever
// replaced (written beside and renamed) or removed, never rewritten in place. A folder on
// another file system gets a copy.
void place_photo(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec == std::errc::file_exists) {
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
  }
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  auto t = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, t, ec);
}

// Safe key -> inode of the ".jpg" files of a folder, from the directory listing itself (a
// recall of hundreds of photos then needs no stat per photo).
std::unordered_map<std::string, ino_t> jpg_inodes(const fs::path& dir, dev_t* device) {
  std::unordered_map<std::string, ino_t> out;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return out;
  *device = st.st_dev;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    auto stem = photo_stem(e->d_name);
    if (!stem) continue;
    if (e->d_type == DT_REG)
      out.emplace(*stem, e->d_ino);
    else if (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
      out.emplace(*stem, st.st_ino);
  }
  ::closedir(d);
  return out;
}

Json read_index() {
  auto stored = settings::load_path(scene_root() / INDEX);
  Json out = Json::object();
  if (!stored) return out;
  reserve_members(out, stored->size());
  for (auto& [name, entry] : stored->items())
    if (entry.is_object() && !name.empty() && _scene_name(name) == name) append_new(out, name, std::move(entry));
  return out;
}

std::optional<long long> entry_number(const Json& entry) {
  auto it = entry.find("n");
  return it == entry.end() ? std::nullopt : _scene_number(*it);
}

// The live state as a scene record (without ts and n).
Json capture_record(const std::string& name) {
  const Json view = view_copy();
  Json rec = Json::object();
  rec["name"] = name;
  rec["labels"] = load_labels();
  rec["colors"] = load_colors();
  rec["groups"] = load_groups();
  rec["consolech"] = load_consolech();
  rec["iemlinks"] = load_iemlinks();
  auto member = [&](const char* key, Json fallback) {
    auto it = view.find(key);
    return it != view.end() && it->type() == fallback.type() ? *it : fallback;
  };
  rec["hidden"] = member("hidden", Json::array());
  rec["order"] = member("order", Json::array());
  rec["size"] = member("size", "m");
  rec["sortMode"] = member("sortMode", "custom");
  rec["free"] = member("free", Json::object());
  return rec;
}

bool capture(const std::string& requested, bool existing_only) {
  const std::string name = _scene_name(requested);
  if (name.empty()) return false;
  RecursiveLock hold(STORE_LOCK);
  Json index = read_index();
  auto found = index.find(name);
  if (existing_only && found == index.end()) return false;
  const std::string slug = found != index.end() ? entry_dir(name, *found).filename().string() : fresh_slug(index, name);
  const fs::path dir = scene_root() / slug;
  fs::path staged = dir;
  staged += ".new";
  std::error_code ec;
  fs::remove_all(staged, ec);
  fs::create_directories(staged / "photos");

  Json rec = capture_record(name);
  for (const std::string& sk : jpg_stems(photos_dir())) {
    try {
      place_photo(photo_path(sk), staged / "photos" / (sk + ".jpg"));
    } catch (...) {
      dbg("scene photo copy");
    }
  }
  const double ts = core::wall_seconds();
  std::optional<long long> n = found != index.end() ? entry_number(*found) : std::nullopt;
  if (!n || *n == 0) n = _next_scene_number(index);
  rec["ts"] = ts;
  rec["n"] = *n;
  write_meta(staged, rec);
  swap_in(staged, dir);

  Json entry = Json{{"slug", slug}, {"ts", ts}, {"hidden", rec["hidden"].size()}, {"n", *n}};
  if (found != index.end())
    *found = std::move(entry);
  else
    append_new(index, name, std::move(entry));
  _write_snap_index(index);
  return true;
}

// A store member of a record as the store keeps it; null when the member is not an object.
Json recalled_store(const char* store, const Json& rec) {
  auto it = rec.find(store);
  if (it == rec.end() || !it->is_object()) return nullptr;
  const std::string which = store;
  auto text = [](const Json& v) {
    return v.is_string() ? v.get<std::string>() : v.is_number() ? v.dump() : std::string();
  };
  Json out = Json::object();
  reserve_members(out, it->size());
  if (which == "consolech") return clean_consolech(*it);
  if (which == "iemlinks") return clean_iemlinks(*it);
  if (which == "colors") return clean_colors(*it);
  for (const auto& [k, v] : it->items()) {
    if (which == "labels")
      append_new(out, k, cut_chars(text(v), LABEL_MAX));
    else {
      std::string g = cut_chars(trim_text(group_chars(text(v))), GROUP_MAX);
      if (!g.empty()) append_new(out, k, std::move(g));
    }
  }
  return out;
}

void set_current_memory(const std::optional<std::string>& name, std::optional<long long> n) {
  MutexLock hold(CURRENT_SCENE_MUTEX);
  if (name && !name->empty()) {
    CURRENT_NAME = *name;
    CURRENT_N = n;
  } else {
    CURRENT_NAME.reset();
    CURRENT_N.reset();
  }
}

void persist_current() {
  std::error_code ec;
  const fs::path file = scene_root() / CURRENT;
  Json cur = current_scene();
  if (cur["name"].is_null()) {
    fs::remove(file, ec);
    return;
  }
  try {
    // Not synced: a start after a power cut at worst shows no active scene or the previous one.
    fs::create_directories(scene_root(), ec);
    fs::path tmp = file;
    tmp += ".tmp";
    put_file(tmp, to_json_text(cur));
    fs::rename(tmp, file);
  } catch (...) {
    // The active scene still holds in memory; the file is only for the next start.
  }
}

std::optional<std::string> current_name() {
  MutexLock hold(CURRENT_SCENE_MUTEX);
  return CURRENT_NAME;
}

// The one step of a recall that others can see: renames of staged files and the in-memory
// view and active scene, under SHOW_DATA_MUTEX. Also finishes a journal found at start
// (resumed): a staged file that is gone was renamed already, and one that does not read back
// whole (only possible after a power cut, as staged files are not synced) is left out.
void apply_recall(const Json& journal, bool resumed) {
  const fs::path data = core::data_dir();
  if (resumed) {
    std::error_code ec;
    for (const char* name :
         {"labels.json", "colors.json", "groups.json", "consolech.json", "iemlinks.json", "view.json"}) {
      const fs::path staged = data / (std::string(name) + STAGED);
      auto bytes = read_bytes(staged);
      if (!bytes) continue;
      Json v = Json::parse(*bytes, nullptr, false);
      if (v.is_discarded() || !v.is_object()) fs::remove(staged, ec);
    }
  }
  std::unordered_set<std::string> keep;
  if (journal.contains("photos") && journal["photos"].is_array())
    for (const auto& p : journal["photos"])
      if (p.is_string() && photo_stem(p.get<std::string>() + ".jpg")) keep.insert(p.get<std::string>());
  std::optional<long long> n = journal.contains("n") ? _scene_number(journal["n"]) : std::nullopt;
  const std::string name =
      journal.contains("name") && journal["name"].is_string() ? journal["name"].get<std::string>() : "";
  std::vector<std::string> stores;
  if (journal.contains("stores") && journal["stores"].is_array())
    for (const auto& st : journal["stores"])
      for (const char* known : STORES)
        if (st == known) stores.push_back(known);
  {
    WriterLock hold(SHOW_DATA_MUTEX);
    std::error_code ec;
    for (const std::string& store : stores) {
      const fs::path target = data / (store + ".json");
      fs::path staged = target;
      staged += STAGED;
      if (fs::exists(staged, ec)) fs::rename(staged, target);
      recall_step();
    }
    const fs::path photos = photos_dir();
    for (const std::string& sk : jpg_stems(photos))
      if (!keep.count(sk)) {
        fs::remove(photos / (sk + ".jpg"), ec);
        recall_step();
      }
    for (const std::string& sk : keep) {
      fs::path staged = photos / (sk + ".jpg");
      staged += STAGED;
      // Gone: renamed already, or never staged because the card shows that file already.
      // (A link renamed onto another link of its own file stays; the next recall or start
      // clears it with the other leftovers.)
      fs::rename(staged, photos / (sk + ".jpg"), ec);
      if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "recall photo");
      recall_step();
    }
    fs::path view = data / "view.json";
    fs::path staged_view = view;
    staged_view += STAGED;
    if (fs::exists(staged_view, ec)) fs::rename(staged_view, view);
    recall_step();
    load_view();
    set_current_memory(name, n);
    STATIC_REV.fetch_add(1);
    const bool dirty = journal.contains("dirty") && journal["dirty"].is_boolean() && journal["dirty"].get<bool>();
    DIRTY.store(dirty);
  }
  recall_step();
  persist_current();
  recall_step();
  // The record already holding these values is not written again (a synced write saved).
  auto rec = settings::load("current_file.json");
  const auto path = current_file();
  const Json want_path = path ? Json(*path) : Json(nullptr);
  if (resumed || !rec || rec->value("dirty", Json()) != Json(DIRTY.load()) || rec->value("path", Json()) != want_path)
    _remember_file();
  recall_step();
}

void remove_staged_files() {
  std::error_code ec;
  const fs::path data = core::data_dir();
  for (const char* name : {"labels.json", "colors.json", "groups.json", "consolech.json", "iemlinks.json", "view.json"})
    fs::remove(data / (std::string(name) + STAGED), ec);
  const std::string suffix = std::string(".jpg") + STAGED;
  for (fs::directory_iterator it(photos_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

void remove_staged_leftovers() {
  remove_staged_files();
  std::error_code ec;
  // Half-written capture folders ("<slug>.new") and folders set aside ("<slug>.old").
  for (fs::directory_iterator it(scene_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    const bool aside =
        f.size() > 4 && (f.compare(f.size() - 4, 4, ".new") == 0 || f.compare(f.size() - 4, 4, ".old") == 0);
    if (aside && slug_ok(f.substr(0, f.size() - 4)) && it->is_directory(ec)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

// Finishes a recall that a killed process left behind, or clears what it had staged.
void finish_recall() {
  const fs::path journal_path = scene_root() / RECALL_JOURNAL;
  std::error_code ec;
  if (fs::exists(journal_path, ec)) {
    auto journal = settings::load_path(journal_path);
    if (journal) apply_recall(*journal, true);
    settings::write_queued();
    fs::remove(journal_path, ec);
  }
  remove_staged_leftovers();
}

fs::path staged_scene_root() {
  return core::data_path("snapshots.import");
}

std::atomic<unsigned> DISCARD_SEQ{0};
fs::path discard_name() {
  return core::data_path("snapshots.discard-" + std::to_string(::getpid()) + "-" + std::to_string(DISCARD_SEQ++));
}

// A replaced scene set can hold thousands of folders; it is renamed out of the way at once
// and deleted on a thread of its own, so opening a show does not wait for the disk.
void discard_later(const fs::path& dir) {
  fs::path aside = dir;
  if (dir.filename().string().rfind("snapshots.discard-", 0) != 0) {
    aside = discard_name();
    fs::rename(dir, aside);
  }
  std::thread([aside] {
    platform::name_thread("scene-discard");
    std::error_code ec;
    fs::remove_all(aside, ec);
  }).detach();
}

// Sets left over by a process that stopped while it staged or discarded them.
void discard_leftover_sets() {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(core::data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (f == "snapshots.import" || f.rfind("snapshots.discard-", 0) == 0) found.push_back(it->path());
  }
  for (const fs::path& p : found) {
    try {
      discard_later(p);
    } catch (...) {
      dbg("scene set cleanup");
    }
  }
}

std::string archive_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// One scene's record and photos re-keyed, staged as a whole folder and swapped in, so a
// killed process leaves the scene as it was or as it should be. Photos are hard links
// shared with the live ones: they are linked under their new names, never rewritten.
// Nothing is written for a scene none of the keys are in. The hidden count of the record
// after the move; nullopt when the scene was left alone.
std::optional<size_t> rekey_scene(const fs::path& dir, const KeyMoves& moves) {
  auto rec = read_meta(dir);
  if (!rec) return std::nullopt;
  bool changed = false;
  for (const char* store : {"labels", "colors", "groups", "consolech", "free"})
    if (auto it = rec->find(store); it != rec->end()) changed |= move_map_keys(*it, moves);
  if (auto it = rec->find("iemlinks"); it != rec->end()) changed |= move_link_keys(*it, moves);
  for (const char* list : {"hidden", "order"})
    if (auto it = rec->find(list); it != rec->end()) changed |= move_list_keys(*it, moves);

  const fs::path photos = dir / "photos";
  std::unordered_map<std::string, std::string> arriving;  // new safe key -> old safe key
  std::unordered_set<std::string> leaving;
  std::error_code ec;
  for (const auto& [from, to] : moves) {
    const std::string old_sk = safe_key(from);
    if (!fs::is_regular_file(photos / (old_sk + ".jpg"), ec)) continue;
    arriving[safe_key(to)] = old_sk;
    leaving.insert(old_sk);
  }
  if (!changed && arriving.empty()) return std::nullopt;

  fs::path staged = dir;
  staged += ".new";
  fs::remove_all(staged, ec);
  try {
    fs::create_directories(staged / "photos");
    for (const std::string& sk : jpg_stems(photos))
      if (!leaving.count(sk) && !arriving.count(sk))
        place_photo(photos / (sk + ".jpg"), staged / "photos" / (sk + ".jpg"));
    for (const auto& [to_sk, from_sk] : arriving)
      place_photo(photos / (from_sk + ".jpg"), staged / "photos" / (to_sk + ".jpg"));
    write_meta(staged, *rec);
    swap_in(staged, dir);
  } catch (...) {
    fs::remove_all(staged, ec);
    throw;
  }
  auto hidden = rec->find("hidden");
  return hidden != rec->end() && hidden->is_array() ? hidden->size() : 0;
}

}  // namespace

fs::path scene_root() {
  return core::data_path("snapshots");
}

std::string _scene_name(const std::string& requested) {
  return cut_chars(trim_text(group_chars(requested)), SCENE_NAME_MAX);
}

std::string _snap_slug(const std::string& name) {
  std::string s = cut_chars(safe_key(name), SCENE_NAME_MAX);
  return s.empty() ? "snapshot" : s;
}

std::optional<long long> _scene_number(const Json& v) {
  if (v.is_number_integer()) {
    const long long n = v.get<long long>();
    if (n >= 0 && n <= SCENE_N_MAX) return n;
  } else if (v.is_number_unsigned()) {
    const unsigned long long n = v.get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(SCENE_N_MAX)) return static_cast<long long>(n);
  }
  return std::nullopt;
}

Json list_snapshots() {
  return read_index();
}

void _write_snap_index(const Json& index) {
  RecursiveLock hold(STORE_LOCK);
  fs::create_directories(scene_root());
  settings::save_path(scene_root() / INDEX, index);
  _changed();
}

long long _next_scene_number(const Json& index) {
  long long top = 0;
  if (index.is_object())
    for (const auto& [k, v] : index.items())
      if (v.is_object()) top = std::max(top, entry_number(v).value_or(0));
  if (top < SCENE_N_MAX) return top + 1;
  // The top is taken: the lowest free number.
  std::unordered_set<long long> used;
  for (const auto& [k, v] : index.items())
    if (v.is_object())
      if (auto n = entry_number(v)) used.insert(*n);
  long long n = 1;
  while (used.count(n)) ++n;
  return n;
}

std::optional<std::string> _scene_name_by_number(long long n) {
  const Json index = read_index();
  for (const auto& [k, v] : index.items())
    if (entry_number(v) == n) return k;
  return std::nullopt;
}

bool save_snapshot(const std::string& name) {
  return capture(name, false);
}

bool update_snapshot(const std::string& name) {
  return capture(name, true);
}

bool load_snapshot(const std::string& requested) {
  RecursiveLock hold(STORE_LOCK);
  const Json index = read_index();
  auto found = index.find(requested);
  if (found == index.end()) return false;
  const fs::path dir = entry_dir(requested, *found);
  auto rec = read_meta(dir);
  if (!rec) return false;
  // A store write still to be renamed would land over the recalled one.
  settings::write_queued();

  // Everything is staged beside its target first; only renames remain for the change itself.
  remove_staged_files();
  const fs::path data = core::data_dir();
  Json stores = Json::array();
  for (const char* store : STORES) {
    Json map = recalled_store(store, *rec);
    if (map.is_null()) continue;
    put_file(data / (std::string(store) + ".json" + STAGED), to_json_text(map));
    stores.push_back(store);
  }
  const fs::path photos = photos_dir();
  fs::create_directories(photos);
  Json staged_photos = Json::array();
  const auto stamp = fs::file_time_type::clock::now();
  dev_t live_dev = 0, scene_dev = 1;
  const auto live = jpg_inodes(photos, &live_dev);
  const auto in_scene = jpg_inodes(dir / "photos", &scene_dev);
  std::vector<std::string> stems;
  for (const auto& [sk, ino] : in_scene) stems.push_back(sk);
  std::sort(stems.begin(), stems.end());
  for (const std::string& sk : stems) {
    try {
      // The card shows this very file already (a link from the capture or an earlier
      // recall): it stays, with its time, and no client needs to fetch it again.
      auto shown = live.find(sk);
      if (live_dev == scene_dev && shown != live.end() && shown->second == in_scene.at(sk)) {
        staged_photos.push_back(sk);
        continue;
      }
      fs::path to = photos / (sk + ".jpg" + STAGED);
      place_photo(dir / "photos" / (sk + ".jpg"), to);
      // A new time, so that every client fetches the picture again.
      fs::last_write_time(to, stamp);
      staged_photos.push_back(sk);
    } catch (...) {
      dbg("scene photo recall");
    }
  }
  auto list_or_empty = [&](const char* key) {
    auto it = rec->find(key);
    return it != rec->end() && it->is_array() ? *it : Json::array();
  };
  Json patch = Json::object();
  patch["hidden"] = list_or_empty("hidden");
  patch["order"] = list_or_empty("order");
  Json base = view_copy();
  base["size"] = "m";
  base["sortMode"] = "custom";
  base["type"] = Json::array();
  for (const char* key : {"size", "sortMode"})
    if (rec->contains(key)) patch[key] = (*rec)[key];
  if (rec->contains("free") && (*rec)["free"].is_object() && !(*rec)["free"].empty()) patch["free"] = (*rec)["free"];
  put_file(data / (std::string("view.json") + STAGED), to_json_text(_view_with(base, patch)));

  Json journal = Json::object();
  journal["name"] = requested;
  journal["n"] = entry_number(*found) ? Json(*entry_number(*found)) : Json(nullptr);
  journal["dirty"] = DIRTY.load();
  journal["stores"] = std::move(stores);
  journal["photos"] = std::move(staged_photos);
  // The journal is the one synced write: from here on the recall happens, even if killed.
  const fs::path journal_path = scene_root() / RECALL_JOURNAL;
  settings::save_path(journal_path, journal);
  settings::write_queued();
  RECALL_STEP = 0;
  recall_step();
  apply_recall(journal, false);
  settings::write_queued();
  std::error_code ec;
  fs::remove(journal_path, ec);
  return true;
}

bool delete_snapshot(const std::string& name) {
  RecursiveLock hold(STORE_LOCK);
  Json index = read_index();
  auto found = index.find(name);
  if (found == index.end()) return false;
  const fs::path dir = entry_dir(name, *found);
  index.erase(found);
  std::error_code ec;
  fs::remove_all(dir, ec);
  _write_snap_index(index);
  if (current_name() == name) _set_current(std::nullopt);
  return true;
}

bool rename_snapshot(const std::string& name, const std::string& to_requested) {
  const std::string to = _scene_name(to_requested);
  if (to.empty()) return false;
  RecursiveLock hold(STORE_LOCK);
  Json index = read_index();
  auto found = index.find(name);
  if (found == index.end()) return false;
  if (to != name && index.contains(to)) return false;
  Json entry = *found;
  index.erase(found);
  append_new(index, to, entry);
  set_meta_member(entry_dir(to, entry), "name", to);
  _write_snap_index(index);
  if (current_name() == name) _set_current(to, entry_number(entry));
  return true;
}

bool renumber_snapshots(const std::vector<std::string>& order) {
  RecursiveLock hold(STORE_LOCK);
  Json index = read_index();
  std::unordered_map<std::string, long long> number;
  long long next = 1;
  {
    KeyIndex present(index);
    for (const std::string& name : order)
      if (present.contains(name)) number[name] = next++;
  }
  for (const auto& [k, v] : index.items())
    if (!number.count(k)) number[k] = next++;
  const auto cur = current_name();
  for (auto& [k, v] : index.items()) {
    const long long n = number[k];
    if (entry_number(v) == n) continue;
    v["n"] = n;
    set_meta_member(entry_dir(k, v), "n", n);
  }
  _write_snap_index(index);
  if (cur && number.count(*cur)) _set_current(*cur, number[*cur]);
  return true;
}

void move_scene_keys(const KeyMoves& moves) {
  const KeyMoves real = without_equal(moves);
  if (real.empty()) return;
  RecursiveLock hold(STORE_LOCK);
  Json index = read_index();
  bool counts_changed = false;
  for (auto& [name, entry] : index.items()) {
    try {
      auto hidden = rekey_scene(entry_dir(name, entry), real);
      if (hidden && entry.value("hidden", Json()) != Json(*hidden)) {
        entry["hidden"] = *hidden;
        counts_changed = true;
      }
    } catch (...) {
      dbg("scene re-key " + name);
    }
  }
  if (counts_changed) _write_snap_index(index);
}

int archive_snapshots() {
  RecursiveLock hold(STORE_LOCK);
  const Json index = read_index();
  if (index.empty()) return 0;
  fs::path into = scene_root() / ARCHIVE / archive_stamp();
  for (int i = 2; fs::exists(into); ++i) into = scene_root() / ARCHIVE / (archive_stamp() + "_" + std::to_string(i));
  fs::create_directories(into);
  int moved = 0;
  for (const auto& [k, v] : index.items()) {
    try {
      const fs::path dir = entry_dir(k, v);
      fs::rename(dir, into / dir.filename());
      ++moved;
    } catch (...) {
      dbg("scene archive move");
    }
  }
  try {
    settings::save_path(into / INDEX, index);
  } catch (...) {
    dbg("scene archive index");
  }
  _write_snap_index(Json::object());
  _set_current(std::nullopt);
  return moved;
}

Json export_scenes(const BlobRefFn& ref) {
  RecursiveLock hold(STORE_LOCK);
  const Json index = read_index();
  Json out = Json::array();
  for (const auto& [name, entry] : index.items()) {
    const fs::path dir = entry_dir(name, entry);
    auto meta = read_meta(dir);
    if (!meta) {
      try {
        throw std::runtime_error("scene record unreadable, not exported: " + dir.filename().string());
      } catch (...) {
        dbg("scene export");
      }
      continue;
    }
    Json photos = Json::object();
    for (const std::string& sk : jpg_stems(dir / "photos")) {
      auto bytes = read_bytes(dir / "photos" / (sk + ".jpg"));
      if (!bytes) continue;
      append_new(photos, sk, ref ? ref(*bytes) : http::base64(*bytes));
    }
    out.push_back(Json{{"name", name}, {"meta", std::move(*meta)}, {"photos", std::move(photos)}});
  }
  return out;
}

int stage_scenes(const Json& scenes, const Json& blobs) {
  RecursiveLock hold(STORE_LOCK);
  const fs::path root = staged_scene_root();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  Json index = Json::object();
  std::unordered_map<std::string, size_t> position;  // name -> member of index
  std::unordered_set<std::string> used_slugs;
  long long top = 0;
  const Json none = Json::array();
  for (const Json& item : scenes.is_array() ? scenes : none) {
    try {
      if (!item.is_object()) continue;
      auto nm = item.find("name");
      if (nm == item.end() || !nm->is_string()) continue;
      const std::string name = _scene_name(nm->get<std::string>());
      if (name.empty()) continue;
      auto mt = item.find("meta");
      Json meta = mt != item.end() && mt->is_object() ? *mt : Json::object();
      meta["name"] = name;
      std::optional<long long> n = _scene_number(meta.contains("n") ? meta["n"] : Json());
      if (!n) n = top + 1 > SCENE_N_MAX ? 0 : top + 1;
      meta["n"] = *n;
      top = std::max(top, *n);

      auto pos = position.find(name);
      std::string slug;
      if (pos != position.end()) {
        auto& members = static_cast<Json::object_t::Container&>(index.get_ref<Json::object_t&>());
        slug = members[pos->second].second["slug"].get<std::string>();
      } else {
        const std::string base = _snap_slug(name);
        slug = base;
        for (int i = 2; used_slugs.count(slug) || !slug_ok(slug); ++i) slug = base + "_" + std::to_string(i);
      }
      const fs::path dir = root / slug;
      fs::remove_all(dir, ec);
      fs::create_directories(dir);
      put_file(dir / META, to_json_text(meta));
      auto ph = item.find("photos");
      // A scene without photos gets no photos folder: thousands of them would cost as many
      // folders, and a missing folder reads as no photos.
      if (ph != item.end() && ph->is_object() && !ph->empty()) {
        fs::create_directories(dir / "photos");
        for (const auto& [key, value] : ph->items()) {
          try {
            const std::string sk = safe_key(key);
            auto bytes = resolve_photo(value, blobs, SCENE_PHOTO_MAX);
            if (sk.empty() || !bytes || !jpeg_frame(*bytes)) throw std::runtime_error("scene photo skipped: " + sk);
            put_file(dir / "photos" / (sk + ".jpg"), *bytes);
          } catch (...) {
            dbg("scene import photo");
          }
        }
      }
      auto ts_it = meta.find("ts");
      const double ts = ts_it != meta.end() && ts_it->is_number() ? ts_it->get<double>() : core::wall_seconds();
      auto hid = meta.find("hidden");
      const size_t hidden = hid != meta.end() && (hid->is_array() || hid->is_object()) ? hid->size() : 0;
      Json entry = Json{{"slug", slug}, {"ts", ts}, {"hidden", hidden}, {"n", *n}};
      if (pos != position.end()) {
        auto& members = static_cast<Json::object_t::Container&>(index.get_ref<Json::object_t&>());
        members[pos->second].second = std::move(entry);
      } else {
        position.emplace(name, index.size());
        used_slugs.insert(slug);
        append_new(index, name, std::move(entry));
      }
    } catch (...) {
      dbg("scene import");
    }
  }
  settings::save_path(root / INDEX, index);
  return static_cast<int>(index.size());
}

bool commit_staged_scenes() {
  RecursiveLock hold(STORE_LOCK);
  // The staged index is renamed inside the folder that is about to move.
  settings::write_queued();
  const fs::path staged = staged_scene_root(), root = scene_root();
  std::error_code ec;
  if (!fs::is_directory(staged, ec)) return false;
  if (!fs::exists(root, ec)) {
    fs::rename(staged, root);
  } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    discard_later(staged);
  } else {
    // A file system without exchange: the old set steps aside first.
    const fs::path old = discard_name();
    fs::rename(root, old);
    fs::rename(staged, root);
    discard_later(old);
  }
  _changed();
  _set_current(std::nullopt);
  return true;
}

int import_scenes(const Json& scenes, const Json& blobs) {
  RecursiveLock hold(STORE_LOCK);
  const int n = stage_scenes(scenes, blobs);
  commit_staged_scenes();
  return n;
}

Json current_scene() {
  MutexLock hold(CURRENT_SCENE_MUTEX);
  return Json{{"name", CURRENT_NAME ? Json(*CURRENT_NAME) : Json(nullptr)},
              {"n", CURRENT_N ? Json(*CURRENT_N) : Json(nullptr)}};
}

void _set_current(const std::optional<std::string>& name, std::optional<long long> n) {
  set_current_memory(name, n);
  persist_current();
}

void load_current_scene() {
  RecursiveLock hold(STORE_LOCK);
  discard_leftover_sets();
  finish_recall();
  const fs::path file = scene_root() / CURRENT;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  auto cur = settings::load_path(file);
  if (!cur) return;
  const std::string name = settings::get_string(*cur, "name", "");
  const Json index = read_index();
  auto found = name.empty() ? index.end() : index.find(name);
  if (found == index.end())
    _set_current(std::nullopt);
  else
    _set_current(name, entry_number(*found));
}

void set_scene_owner_source(std::function<SceneOwner()> source) {
  OWNER_SOURCE.set(std::move(source));
}

SceneOwner scene_owner() {
  const auto source = OWNER_SOURCE.get();
  if (!source) return SceneOwner{};
  try {
    return source();
  } catch (...) {
    dbg("scene owner");
    return SceneOwner{};
  }
}

void set_recall_step_hook_for_tests(void (*hook)(int step)) {
  RECALL_STEP_HOOK.store(hook);
}

void reset_scenes_for_tests() {
  set_current_memory(std::nullopt, std::nullopt);
  OWNER_SOURCE.set(nullptr);
}

}  // namespace tess::show
