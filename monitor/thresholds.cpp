/*
 * Holds the live alert thresholds and moves them between memory, JSON and the settings file. The
 * ENTRIES table ties each JSON key to its atomic and its range, and loading, saving and applying
 * all walk it in order. Incoming values pass through to_whole(), then are clamped or pinned before
 * the store. Loading stops at the first bad value, while applying skips it and goes on.
 */
#include "monitor/thresholds.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/show_change.h"
#include "core/store_lock.h"

namespace tess::monitor {

Thresholds THRESHOLDS;

namespace {

const char* const FILE_NAME = "thresholds.json";

struct Entry {
  const char* key;
  std::atomic<int>* value;
  int lo, hi;
};

// The order matters twice: it is the key order of the JSON, and load_thresholds() leaves
// everything after a bad value unread.
const Entry ENTRIES[] = {
    {"rf", &THRESHOLDS.rf, 0, 100},
    {"clip", &THRESHOLDS.clip, 0, 100},
    {"batt", &THRESHOLDS.batt, 0, 100},
    {"backup_dbm", &THRESHOLDS.backup_dbm, -120, -10},
};

// Integer conversion as a settings value: numbers truncate, texts must hold a whole number,
// everything else (bools included) does not convert.
std::optional<long long> to_whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned())
    return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), LLONG_MAX));
  if (v.is_number_float()) {
    // Truncates toward zero, so 90.9 becomes 90; the clamp below keeps the cast inside long long.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::clamp(d, -9.0e18, 9.0e18));
  }
  if (v.is_string()) return parse_whole(v.get<std::string>());
  return std::nullopt;
}

int clamp_to(long long v, int lo, int hi) {
  return static_cast<int>(std::clamp<long long>(v, lo, hi));
}

// Stored values outside int range are pinned, so a huge number in the file cannot wrap.
int fit_int(long long v) {
  return clamp_to(v, INT_MIN, INT_MAX);
}

}  // namespace

std::optional<long long> parse_whole(const std::string& text) {
  size_t i = 0, n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (n > i && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  bool neg = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == n) return std::nullopt;
  long long v = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Saturates before the multiplication could overflow; once at LLONG_MAX the value stays there,
    // and negating it still fits.
    v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

Json thresholds_json() {
  Json out = Json::object();
  for (const Entry& e : ENTRIES) out[e.key] = e.value->load();
  return out;
}

void load_thresholds() {
  auto file = settings::load(FILE_NAME);
  if (!file) return;
  // A file holding something other than an object finds no keys, so the current values stay.
  for (const Entry& e : ENTRIES) {
    auto it = file->find(e.key);
    if (it == file->end()) continue;
    auto v = to_whole(*it);
    if (!v) break;  // it and every later key keep their current values
    const bool clamped = std::string_view(e.key) == "backup_dbm";
    e.value->store(clamped ? clamp_to(*v, e.lo, e.hi) : fit_int(*v));
  }
}

void save_thresholds() {
  // The snapshot is taken under the lock, so of two savers the later one writes the newer values.
  // The change is counted before the write and so stands even if that throws.
  RecursiveLock hold(STORE_LOCK);
  _show_changed();
  settings::save(FILE_NAME, thresholds_json());
}

void apply_thresholds_clamped(const Json& values) {
  if (!values.is_object()) return;
  for (const Entry& e : ENTRIES) {
    auto it = values.find(e.key);
    if (it == values.end()) continue;
    if (auto v = to_whole(*it)) e.value->store(clamp_to(*v, e.lo, e.hi));
  }
}

void reset_thresholds_for_tests() {
  THRESHOLDS.rf = RF_DEFAULT;
  THRESHOLDS.clip = CLIP_DEFAULT;
  THRESHOLDS.batt = BATT_DEFAULT;
  THRESHOLDS.backup_dbm = BACKUP_DBM_DEFAULT;
}

}  // namespace tess::monitor
