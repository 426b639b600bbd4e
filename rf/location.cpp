/*
 * Keeps the venue record in memory behind LOCATION_MUTEX, and the last TV channel lookup behind a
 * mutex of its own. Loading lays the file over the defaults and passes the radius and low-power
 * choice to the lookup; saving writes a copy of the record and then reports a show change.
 * occupied_tv_channels works from such a copy, so no record lock is held during a lookup.
 */
#include "rf/location.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/show_change.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"
#include "rf/text_fields.h"
#include "rf/tv_lookup.h"

namespace tess::rf {
namespace {

Json make_default() {
  Json j = Json::object();
  j["zip"] = "";
  j["lat"] = nullptr;
  j["lon"] = nullptr;
  j["radius_km"] = DEFAULT_RADIUS_KM;
  j["unit"] = "mi";
  j["low_power"] = false;
  j["country"] = "US";
  j["hd"] = false;
  return j;
}

Mutex LOCATION_MUTEX;
Json LOCATION GUARDED_BY(LOCATION_MUTEX) = make_default();

struct Memo {
  bool valid = false;
  Json key;
  std::vector<int> result;
};
Mutex TV_CACHE_MUTEX;
Memo _TV_CACHE GUARDED_BY(TV_CACHE_MUTEX);

// Stricter than json_number: a latitude stored as text counts as absent.
std::optional<double> finite_member(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

// Text counts by being non-empty, so "0" and "false" are both true.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::optional<double> json_number(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return parse_number(v.get_ref<const std::string&>());
  return std::nullopt;
}

Json default_location() {
  return make_default();
}

Json location() {
  MutexLock hold(LOCATION_MUTEX);
  return LOCATION;
}

void update_location(const std::function<void(Json&)>& change) {
  MutexLock hold(LOCATION_MUTEX);
  // Runs with LOCATION_MUTEX held, so the callback must not call location() or another function
  // here that takes it.
  change(LOCATION);
}

void load_location() {
  Json rec = make_default();
  if (auto file = settings::load(LOCATION_FILE)) {
    // Walks the default keys, so unknown members of the file are dropped, while a null in the file
    // does replace a default.
    for (auto& [key, value] : rec.items())
      if (file->contains(key)) value = (*file)[key];
  }
  {
    MutexLock hold(LOCATION_MUTEX);
    LOCATION = rec;
  }
  // Must follow the block above, because it takes LOCATION_MUTEX again through location().
  _apply_tv_prefs();
}

void save_location() {
  // The copy is taken inside the store lock, so a later save cannot be overwritten by an older
  // record. If the write throws, no show change is reported.
  _locked([] { settings::save(LOCATION_FILE, location()); });
  _show_changed();
}

void _apply_tv_prefs() {
  Json rec = location();
  std::optional<double> radius;
  if (rec.contains("radius_km")) radius = json_number(rec["radius_km"]);
  std::optional<bool> low;
  if (rec.contains("low_power")) low = truthy(rec["low_power"]);
  set_tv_prefs(radius, low);
}

std::optional<double> location_lat() {
  MutexLock hold(LOCATION_MUTEX);
  return finite_member(LOCATION, "lat");
}

std::string location_zip() {
  MutexLock hold(LOCATION_MUTEX);
  return settings::get_string(LOCATION, "zip", "");
}

std::string location_country() {
  MutexLock hold(LOCATION_MUTEX);
  std::string c = settings::get_string(LOCATION, "country", "");
  return c.empty() ? "US" : c;
}

bool location_hd() {
  MutexLock hold(LOCATION_MUTEX);
  auto it = LOCATION.find("hd");
  return it != LOCATION.end() && truthy(*it);
}

std::vector<int> occupied_tv_channels() {
  Json rec = location();
  auto lat = finite_member(rec, "lat");
  auto lon = finite_member(rec, "lon");
  std::string zip = settings::get_string(rec, "zip", "");
  if (!lat && zip.empty()) return {};
  // Radius and low power reach the lookup through set_tv_prefs, not as arguments, yet they alter
  // its result and so belong in the key. A missing member counts as null.
  Json key = Json::array({rec.value("lat", Json()), rec.value("lon", Json()), rec.value("zip", Json()),
                          rec.value("radius_km", Json()), rec.value("low_power", Json())});
  {
    MutexLock hold(TV_CACHE_MUTEX);
    // The mutex is released before the lookup, so a slow one does not block other callers; two
    // threads may then both do the work, and the later one's result stays.
    if (_TV_CACHE.valid && _TV_CACHE.key == key) return _TV_CACHE.result;
  }
  std::vector<int> result;
  try {
    result = active_channels(lat, lon, zip.empty() ? std::nullopt : std::optional<std::string>(zip));
  } catch (...) {
    dbg("occupied_tv_channels");
    result.clear();
  }
  MutexLock hold(TV_CACHE_MUTEX);
  // The empty list of a failed lookup is stored as well, and stands until the key changes or
  // clear_tv_memo runs.
  _TV_CACHE = Memo{true, key, result};
  return result;
}

void clear_tv_memo() {
  MutexLock hold(TV_CACHE_MUTEX);
  _TV_CACHE = Memo{};
}

Json export_location() {
  return location();
}

void import_location(const Json& show_location) {
  if (!show_location.is_object()) return;
  // save_location enters _locked again from within, so this relies on the store lock being
  // re-entrant. Radius and low power are not imported, so the lookup preferences need no new
  // hand-over.
  _locked([&] {
    update_location([&](Json& rec) {
      for (const char* key : {"zip", "lat", "lon", "hd"})
        if (show_location.contains(key)) rec[key] = show_location[key];
    });
    clear_tv_memo();
    try {
      save_location();
    } catch (...) {
      // The imported values stay in memory even when the file could not be written.
      dbg("import location");
    }
  });
}

void reset_location_for_tests() {
  {
    MutexLock hold(LOCATION_MUTEX);
    LOCATION = make_default();
  }
  clear_tv_memo();
}

}  // namespace tess::rf
