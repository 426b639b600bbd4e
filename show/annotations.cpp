/*
 * Keeps per-channel annotations in JSON files of the data folder and applies the text and value
 * rules they follow. A load reads the file through load_store, which reuses an earlier parse while
 * the bytes match; a save goes through save_store, which writes under STORE_LOCK and then calls
 * _changed(). The text helpers share next_code_point, so lengths count characters and a multi-byte
 * letter is kept or replaced whole. swap_person combines these pieces and holds STORE_LOCK over
 * all its reads and writes.
 */
#include "show/annotations.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "show/current_file.h"
#include "show/key_index.h"
#include "show/photos.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

// One UTF-8 code point from s at i; advances i. Bad bytes come back as -1, one at a time.
long next_code_point(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four. A
  // stray continuation byte gives 0 and counts as bad.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  // The shifted mask leaves just the payload bits of the lead byte. For "ü" (C3 BC) the mask is
  // 1F, so 3 remains, and (3 << 6) | 3C gives FC.
  long cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 2) {
      // Step over the lead byte only, since the byte that broke the sequence may itself start a
      // valid character.
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// Made once and kept for the whole process. It is null if the locale can't be created; the callers
// then count nothing beyond ASCII as a letter, digit or blank.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

bool is_alnum_cp(long cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  locale_t loc = utf8_locale();
  return loc != nullptr && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_space_cp(long cp) {
  // A bad byte is no blank, so trim_text keeps it at either end.
  if (cp < 0) return false;
  if (cp < 0x80) return std::isspace(static_cast<int>(cp)) != 0;
  locale_t loc = utf8_locale();
  return loc != nullptr && iswspace_l(static_cast<wint_t>(cp), loc) != 0;
}

// A parsed store is kept beside the exact bytes it came from and handed out again only
// while the file still holds those bytes, so every load sees the file as it is now.
struct ParsedStore {
  std::string bytes;
  Json value;
};
Mutex STORE_CACHE_MUTEX;
// Entries are shared and never changed, so the comparison and the copy run outside the mutex
// (every status build loads six stores: a copy under one process-wide mutex serialised them).
std::unordered_map<std::string, std::shared_ptr<const ParsedStore>> STORE_CACHE GUARDED_BY(STORE_CACHE_MUTEX);

// The cache is keyed by path alone, without regard to clean, so a given store must be loaded with
// the same clean function everywhere.
Json load_store(const char* name, Json (*clean)(const Json&) = nullptr) {
  const fs::path path = core::data_path(name);
  auto bytes = settings::read_file(path);
  if (!bytes) return Json::object();
  const std::string key = path.string();
  std::shared_ptr<const ParsedStore> cached;
  {
    MutexLock hold(STORE_CACHE_MUTEX);
    auto it = STORE_CACHE.find(key);
    if (it != STORE_CACHE.end()) cached = it->second;
  }
  // The shared pointer keeps this entry alive even if another thread replaces it in the map
  // meanwhile. The caller gets its own copy to change.
  if (cached && cached->bytes == *bytes) return cached->value;
  Json value = Json::object();
  try {
    Json parsed = Json::parse(*bytes);
    if (!parsed.is_object()) throw std::runtime_error(std::string(name) + " is not a JSON object");
    value = clean ? clean(parsed) : std::move(parsed);
  } catch (...) {
    dbg(name);
  }
  // Content that failed to parse is cached too, as an empty object, so later loads of the same
  // bytes neither parse nor log it again.
  auto entry = std::make_shared<const ParsedStore>(ParsedStore{std::move(*bytes), value});
  MutexLock hold(STORE_CACHE_MUTEX);
  STORE_CACHE[key] = std::move(entry);
  return value;
}

// The cache isn't touched here: the next load finds different bytes and parses them. The lock is
// recursive, so a caller may already hold it around a longer read and write.
void save_store(const char* name, const Json& map) {
  RecursiveLock hold(STORE_LOCK);
  settings::save(name, map);
  _changed();
}

// A store value as an integer by the settings rule: numbers truncate, texts must hold one.
std::optional<long long> as_whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return std::min<unsigned long long>(v.get<unsigned long long>(), 1u << 30);
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit keeps the cast below inside the range of long long; NaN and infinity have no
    // integer. 12.9 becomes 12.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string t = trim_text(v.get<std::string>());
    // 18 characters, sign included, fit a long long, so std::stoll can't overflow.
    if (t.empty() || t.size() > 18) return std::nullopt;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// A character of several bytes, or a single bad byte, becomes one "_". The mapping can't be
// undone: "a:1" and "a_1" both give "a_1".
std::string safe_key(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const size_t start = i;
    const long cp = next_code_point(key, i);
    if (is_alnum_cp(cp))
      out.append(key, start, i - start);
    else
      out.push_back('_');
  }
  return out;
}

// A bad byte counts as one character. Cutting "Bühne" to 2 gives "Bü", which is three bytes.
std::string cut_chars(const std::string& text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    next_code_point(text, i);
    ++count;
  }
  return text.substr(0, i);
}

std::string trim_text(const std::string& text) {
  // With these start values begin stays at or past end when only blanks are seen, which yields the
  // empty text.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!is_space_cp(next_code_point(text, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string();
}

std::string group_chars(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const long cp = next_code_point(text, i);
    if (is_alnum_cp(cp) || cp == '_' || cp == ' ' || cp == '-') out.append(text, start, i - start);
  }
  return out;
}

bool color_ok(const std::string& c) {
  // The 4 to 9 include the "#". A shorter "#12" goes on to the word rule below and fails there on
  // the "#".
  if (c.size() >= 4 && c.size() <= 9 && c[0] == '#')
    return std::all_of(c.begin() + 1, c.end(), [](unsigned char ch) { return std::isxdigit(ch); });
  return !c.empty() && c.size() <= 16 &&
         std::all_of(c.begin(), c.end(), [](unsigned char ch) { return ch < 0x80 && std::isalpha(ch); });
}

Json clean_colors(const Json& map) {
  Json out = Json::object();
  if (!map.is_object()) return out;
  reserve_members(out, map.size());
  for (const auto& [k, v] : map.items())
    if (v.is_string() && color_ok(v.get<std::string>())) append_new(out, k, v.get<std::string>());
  return out;
}

Json clean_groups(const Json& map) {
  Json out = Json::object();
  if (!map.is_object()) return out;
  reserve_members(out, map.size());
  for (const auto& [k, v] : map.items()) {
    std::string g = cut_chars(text_of(v), GROUP_MAX);
    if (!g.empty()) append_new(out, k, g);
  }
  return out;
}

Json clean_consolech(const Json& map) {
  Json out = Json::object();
  if (!map.is_object()) return out;
  reserve_members(out, map.size());
  // Cutting to KEY_MAX can make two different keys equal, unlike in the stores above, where keys
  // pass through whole.
  ObjectWriter put(out);
  for (const auto& [k, v] : map.items()) {
    auto n = as_whole(v);
    if (n && *n >= 1 && *n <= 999) put.set(cut_chars(k, KEY_MAX), *n);
  }
  return out;
}

Json clean_iemlinks(const Json& map) {
  Json out = Json::object();
  if (!map.is_object()) return out;
  reserve_members(out, map.size());
  std::unordered_set<std::string> used;
  ObjectWriter put(out);
  for (const auto& [k, v] : map.items()) {
    const std::string iem = cut_chars(k, KEY_MAX);
    const std::string mic = cut_chars(text_of(v), KEY_MAX);
    // Compared after cutting, so names that differ only past KEY_MAX count as the same. A mic
    // belongs to one in-ear: the first in map order keeps it and later ones are dropped.
    if (iem.empty() || mic.empty() || iem == mic || used.count(mic)) continue;
    used.insert(mic);
    put.set(iem, mic);
  }
  return out;
}

Json load_labels() {
  return load_store("labels.json");
}
void save_labels(const Json& map) {
  save_store("labels.json", map);
}
Json load_colors() {
  return load_store("colors.json");
}
void save_colors(const Json& map) {
  save_store("colors.json", map);
}
Json load_groups() {
  return load_store("groups.json", clean_groups);
}
void save_groups(const Json& map) {
  save_store("groups.json", map);
}
Json load_consolech() {
  return load_store("consolech.json", clean_consolech);
}
void save_consolech(const Json& map) {
  save_store("consolech.json", clean_consolech(map));
}
Json load_iemlinks() {
  return load_store("iemlinks.json", clean_iemlinks);
}
void save_iemlinks(const Json& map) {
  save_store("iemlinks.json", clean_iemlinks(map));
}

bool write_names() {
  auto remote = settings::load("remote.json");
  return remote ? settings::get_bool(*remote, "write_names", false) : false;
}

// The file is read, changed and written under one lock, which keeps its other settings. _changed()
// isn't called, so this doesn't mark the show as changed.
void set_write_names(bool on) {
  RecursiveLock hold(STORE_LOCK);
  auto stored = settings::load("remote.json");
  Json remote = stored ? *stored : Json::object();
  remote["write_names"] = on;
  settings::save("remote.json", remote);
}

bool swap_person(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == b) return false;
  // Held over links, labels and photos together; the save calls below take it again.
  RecursiveLock hold(STORE_LOCK);

  Json links = load_iemlinks();
  // The links are saved only if one names a or b, which spares a write and a change mark.
  bool mic_linked = false;
  for (const auto& [k, v] : links.items())
    if (v == a || v == b) mic_linked = true;
  if (mic_linked) {
    // Mics are the values here, so exchanging the values moves each in-ear with its person. The
    // else matters: a second plain test would turn a fresh b back into a.
    for (auto& [k, v] : links.items()) {
      if (v == a)
        v = b;
      else if (v == b)
        v = a;
    }
    save_iemlinks(links);
  }

  Json labels = load_labels();
  // Both labels are copied before either is erased, with null for none. If only a is labelled
  // "Lead", afterwards only b is.
  Json la = labels.contains(a) ? labels[a] : Json();
  Json lb = labels.contains(b) ? labels[b] : Json();
  labels.erase(a);
  labels.erase(b);
  if (!lb.is_null()) labels[a] = lb;
  if (!la.is_null()) labels[b] = la;
  save_labels(labels);

  swap_photo_files(safe_key(a), safe_key(b));
  return true;
}

}  // namespace tess::show
