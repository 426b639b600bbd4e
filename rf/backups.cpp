/*
 * Keeps one process-wide list of backup frequencies in MHz and moves it between pasted text, the
 * JSON file and show files. Parsing, loading and importing share the same steps: round to 3
 * decimals, drop what lies outside the core, keep the first of equal values. The list is then
 * replaced as a whole by set_backups, and readers get a copy, so BACKUPS_MUTEX is held only for
 * the copy or the move and not during file work. Import and new show replace and save inside one
 * _locked call.
 */
#include "rf/backups.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/show_change.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "rf/location.h"
#include "rf/text_fields.h"

namespace tess::rf {
namespace {

Mutex BACKUPS_MUTEX;
std::vector<double> BACKUPS GUARDED_BY(BACKUPS_MUTEX);

bool in_core(double mhz) {
  return mhz >= BACKUP_LO_MHZ && mhz <= BACKUP_HI_MHZ;
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Compares doubles exactly, which works because the callers pass values already through round3:
// 512.12345 and 512.123 both arrive as 512.123.
void add_once(std::vector<double>& list, double mhz) {
  if (std::find(list.begin(), list.end(), mhz) == list.end()) list.push_back(mhz);
}

}  // namespace

std::vector<double> parse_backups(std::string_view text) {
  std::vector<double> out;
  const size_t n = text.size();
  // The shortest match, such as "470.0", has five characters, so this bound keeps text[i + 4]
  // inside the view.
  for (size_t i = 0; i + 5 <= n;) {
    // The leftmost match at i: three digits, a point, then one to three digits (greedy).
    if (digit(text[i]) && digit(text[i + 1]) && digit(text[i + 2]) && text[i + 3] == '.' && digit(text[i + 4])) {
      size_t end = i + 5;
      while (end < n && end < i + 7 && digit(text[end])) ++end;
      if (auto v = parse_number(text.substr(i, end - i))) {
        double mhz = round3(*v);
        if (in_core(mhz)) add_once(out, mhz);
      }
      // Scanning resumes after the match: "600.0125" yields 600.012 and the left-over "5" starts
      // the next try.
      i = end;
    } else {
      // Advancing by one lets a match begin inside a longer number, so "1518.400" yields 518.4.
      ++i;
    }
  }
  return out;
}

std::vector<double> backups() {
  MutexLock hold(BACKUPS_MUTEX);
  return BACKUPS;
}

Json backups_json() {
  Json arr = Json::array();
  for (double m : backups()) arr.push_back(Json{{"mhz", m}});
  return arr;
}

void set_backups(std::vector<double> mhz) {
  MutexLock hold(BACKUPS_MUTEX);
  BACKUPS = std::move(mhz);
}

std::vector<std::int64_t> backup_freqs_hz() {
  std::vector<std::int64_t> hz;
  // Rounds instead of truncating, since a product like 600.012 * 1000000.0 may land just below the
  // whole hertz.
  for (double m : backups()) hz.push_back(static_cast<std::int64_t>(std::llround(m * 1000000.0)));
  return hz;
}

std::optional<double> _usable_mhz(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("mhz");
  if (it == entry.end()) return std::nullopt;
  auto v = json_number(*it);
  if (!v) return std::nullopt;
  double mhz = round3(*v);
  return in_core(mhz) ? std::optional<double>(mhz) : std::nullopt;
}

void load_backups() {
  std::vector<double> list;
  try {
    if (auto text = settings::read_file(core::data_path(BACKUPS_FILE))) {
      Json arr = Json::parse(*text);
      if (!arr.is_array()) throw std::runtime_error("backups.json is not a list");
      for (const Json& e : arr) {
        auto it = e.is_object() ? e.find("mhz") : e.end();
        auto v = it != e.end() ? json_number(*it) : std::nullopt;
        if (!v) throw std::runtime_error("backups.json entry without a usable mhz");
        double mhz = round3(*v);
        if (in_core(mhz)) add_once(list, mhz);
      }
    }
  } catch (...) {
    dbg("load_backups");
    // Drops the entries gathered before the bad one; an entry merely out of range is skipped above
    // without spoiling the rest.
    list.clear();
  }
  set_backups(std::move(list));
}

void save_backups() {
  // import_backups and new_show_backups call this from inside their own _locked, so that lock must
  // allow re-entry by the same thread. If saving throws, _show_changed is not reached.
  _locked([] { settings::save(BACKUPS_FILE, backups_json()); });
  _show_changed();
}

Json export_backups() {
  return backups_json();
}

size_t import_backups(const Json& entries) {
  // Anything but an array leaves the current list and file untouched.
  if (!entries.is_array()) return 0;
  std::vector<double> list;
  for (const Json& e : entries)
    if (auto m = _usable_mhz(e)) add_once(list, *m);
  // Counted before the list is moved away below.
  size_t n = list.size();
  _locked([&] {
    set_backups(std::move(list));
    try {
      save_backups();
    } catch (...) {
      // The new list stays in memory even when it could not be written.
      dbg("import backups");
    }
  });
  return n;
}

void new_show_backups() {
  _locked([] {
    set_backups({});
    try {
      save_backups();
    } catch (...) {
      dbg("new show backups");
    }
  });
}

void reset_backups_for_tests() {
  set_backups({});
}

}  // namespace tess::rf
