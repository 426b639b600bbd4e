/*
 * Answers which channels are occupied near a point by scanning a station table, with a second
 * table that turns a ZIP into coordinates. A lookup goes through stations() or zips(), which load
 * on first use: find_file picks the path, read_table unzips and splits the file, and load_stations
 * or load_zips keeps the usable rows. Tables, preferences and override folder are process-wide
 * state under TV_MUTEX. A failed load is cached as an empty table, so changed files are seen only
 * after the cache is reset.
 */
#include "rf/tv_lookup.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "core/thread_annotations.h"
#include "rf/gzip_text.h"
#include "rf/text_fields.h"

namespace tess::rf {
namespace fs = std::filesystem;
namespace {

struct Station {
  std::string service;  // upper case
  int ch;
  double lat, lon;
};
using StationTable = std::vector<Station>;
using ZipTable = std::unordered_map<std::string, std::pair<double, double>>;

// Guards the preferences, the override folder and the loaded tables. Loading happens outside
// it; a reset in between bumps the generation so a stale load is not installed.
Mutex TV_MUTEX;
double TV_RADIUS_KM GUARDED_BY(TV_MUTEX) = DEFAULT_RADIUS_KM;
bool TV_INCLUDE_LOWPOWER GUARDED_BY(TV_MUTEX) = false;
fs::path OVERRIDE_DIR GUARDED_BY(TV_MUTEX);
std::shared_ptr<const StationTable> STATIONS GUARDED_BY(TV_MUTEX);
std::shared_ptr<const ZipTable> ZIPS GUARDED_BY(TV_MUTEX);
unsigned long GENERATION GUARDED_BY(TV_MUTEX) = 0;

// The file by name: the override folder wins over the shipped resources.
std::optional<fs::path> find_file(const std::string& name) {
  fs::path over;
  {
    // Only the copy needs the lock; the disk checks below run without it.
    MutexLock hold(TV_MUTEX);
    over = OVERRIDE_DIR;
  }
  std::error_code ec;
  if (!over.empty() && fs::is_regular_file(over / name, ec)) return over / name;
  fs::path res = _resource("tvdata/" + name);
  if (fs::is_regular_file(res, ec)) return res;
  return std::nullopt;
}

// The table's rows with a header map, or nothing when the file is missing or damaged.
std::optional<std::vector<std::vector<std::string>>> read_table(const std::string& name) {
  auto path = find_file(name);
  if (!path) return std::nullopt;
  try {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto text = gunzip(bytes.str());
    // Thrown to reach the catch below, so damage is logged like any other failure there and comes
    // back as nullopt.
    if (!text) throw std::runtime_error(name + " is not a complete gzip file");
    return csv_rows(utf8_drop_invalid(*text));
  } catch (...) {
    dbg(name);
    return std::nullopt;
  }
}

// Matches the trimmed header name exactly, so column order in the file is free. A missing column
// gives -1, which cell turns into a null pointer for every row.
int column(const std::vector<std::string>& header, const char* name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (trim_view(header[i]) == name) return static_cast<int>(i);
  return -1;
}

const std::string* cell(const std::vector<std::string>& row, int col) {
  return col >= 0 && static_cast<size_t>(col) < row.size() ? &row[col] : nullptr;
}

std::shared_ptr<const StationTable> load_stations() {
  auto t = std::make_shared<StationTable>();
  auto rows = read_table(STATIONS_FILE);
  if (!rows || rows->empty()) return t;
  const auto& h = rows->front();
  int c_srv = column(h, "service"), c_ch = column(h, "rf_chan"), c_lat = column(h, "lat"), c_lon = column(h, "lon");
  for (size_t i = 1; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    const std::string *ch = cell(r, c_ch), *la = cell(r, c_lat), *lo = cell(r, c_lon), *sv = cell(r, c_srv);
    // A missing service does not drop the row: it is stored with an empty service, which
    // service_counts refuses.
    if (!ch || !la || !lo) continue;
    auto chv = parse_number(*ch);
    auto lav = parse_number(*la);
    auto lov = parse_number(*lo);
    // The channel is read as a double, so "22.0" passes and "22.5" is skipped. The bound is tested
    // before the cast because converting a double outside int's range is undefined.
    if (!chv || !lav || !lov || *chv != std::floor(*chv) || std::fabs(*chv) > 1e6) continue;
    t->push_back({sv ? upper(trim_view(*sv)) : std::string(), static_cast<int>(*chv), *lav, *lov});
  }
  return t;
}

std::shared_ptr<const ZipTable> load_zips() {
  auto t = std::make_shared<ZipTable>();
  auto rows = read_table(ZIPS_FILE);
  if (!rows || rows->empty()) return t;
  const auto& h = rows->front();
  int c_zip = column(h, "zip"), c_lat = column(h, "lat"), c_lon = column(h, "lon");
  for (size_t i = 1; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    const std::string *z = cell(r, c_zip), *la = cell(r, c_lat), *lo = cell(r, c_lon);
    if (!z || !la || !lo) continue;
    auto lav = parse_number(*la);
    auto lov = parse_number(*lo);
    if (!lav || !lov) continue;
    // Keys are padded just as zip_to_latlon pads its query, so a row with 2134 is found as 02134.
    // When a ZIP repeats, emplace keeps the first row.
    t->emplace(pad_zip(*z), std::make_pair(*lav, *lov));
  }
  return t;
}

// Returns the cached table or loads one. load runs unlocked because find_file takes TV_MUTEX
// itself. If the generation was 3 before the load and a reset made it 4 meanwhile, the caller
// still gets its fresh table but the slot stays empty for the next lookup. Two threads may load at
// once; the first to finish fills the slot.
template <class T, class Load>
std::shared_ptr<const T> table(std::shared_ptr<const T>& slot, Load load) NO_THREAD_SAFETY_ANALYSIS {
  unsigned long gen;
  {
    MutexLock hold(TV_MUTEX);
    if (slot) return slot;
    gen = GENERATION;
  }
  auto fresh = load();
  MutexLock hold(TV_MUTEX);
  if (gen == GENERATION && !slot) slot = fresh;
  return fresh;
}

std::shared_ptr<const StationTable> stations() NO_THREAD_SAFETY_ANALYSIS {
  return table(STATIONS, load_stations);
}
std::shared_ptr<const ZipTable> zips() NO_THREAD_SAFETY_ANALYSIS {
  return table(ZIPS, load_zips);
}

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) {
  return deg * kPi / 180.0;
}

}  // namespace

double tv_radius_km() {
  MutexLock hold(TV_MUTEX);
  return TV_RADIUS_KM;
}

bool available() {
  // Looks for both files on each call, even with the tables cached, and loads whichever table is
  // not yet in memory.
  return find_file(STATIONS_FILE) && find_file(ZIPS_FILE) && !stations()->empty() && !zips()->empty();
}

Json data_meta() {
  auto path = find_file(META_FILE);
  if (!path) return Json::object();
  try {
    std::ifstream in(*path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json j = Json::parse(text.str());
    if (j.is_object()) return j;
  } catch (...) {
    dbg("meta.json");
  }
  return Json::object();
}

std::string pad_zip(std::string_view zip) {
  std::string z(trim_view(zip));
  if (z.size() < 5) z.insert(0, 5 - z.size(), '0');
  return z;
}

std::optional<std::pair<double, double>> zip_to_latlon(std::string_view zip) {
  // Holding t keeps the table alive while the iterator is in use, even if a reset drops the cached
  // pointer.
  auto t = zips();
  auto it = t->find(pad_zip(zip));
  if (it == t->end()) return std::nullopt;
  return it->second;
}

bool service_counts(std::string_view service, bool include_lowpower) {
  if (service == "DTV" || service == "DTS" || service == "DCA") return true;
  return include_lowpower && (service == "LPD" || service == "DRT");
}

std::vector<int> active_channels(std::optional<double> lat, std::optional<double> lon,
                                 const std::optional<std::string>& zipcode) {
  // A point with one coordinate missing is replaced whole by the centroid, so a given latitude is
  // never paired with a ZIP's longitude.
  if ((!lat || !lon) && zipcode && !zipcode->empty()) {
    if (auto p = zip_to_latlon(*zipcode)) {
      lat = p->first;
      lon = p->second;
    }
  }
  if (!lat || !lon) return {};
  double radius;
  bool lowpower;
  {
    // Both preferences are copied under one hold so they match each other, and the lock is
    // released before stations() takes it again.
    MutexLock hold(TV_MUTEX);
    radius = TV_RADIUS_KM;
    lowpower = TV_INCLUDE_LOWPOWER;
  }
  std::set<int> found;
  for (const Station& s : *stations()) {
    // The cheap tests come first, and a channel already found skips the trigonometry for its other
    // stations.
    if (s.ch < 14 || s.ch > 36 || found.count(s.ch) || !service_counts(s.service, lowpower)) continue;
    if (_haversine_km(*lat, *lon, s.lat, s.lon) <= radius) found.insert(s.ch);
  }
  return {found.begin(), found.end()};
}

void set_tv_prefs(std::optional<double> radius_km, std::optional<bool> include_lowpower) {
  MutexLock hold(TV_MUTEX);
  // NaN must be refused before clamp, which would pass it through; no distance is <= NaN, so every
  // channel would vanish.
  if (radius_km && std::isfinite(*radius_km)) TV_RADIUS_KM = std::clamp(*radius_km, 1.0, 500.0);
  if (include_lowpower) TV_INCLUDE_LOWPOWER = *include_lowpower;
}

void set_override_dir(const fs::path& data_folder) {
  {
    MutexLock hold(TV_MUTEX);
    OVERRIDE_DIR = data_folder / "tvdata";
  }
  // Called after the block above has released TV_MUTEX, because reset_cache locks it itself.
  reset_cache();
}

void reset_cache() {
  MutexLock hold(TV_MUTEX);
  STATIONS.reset();
  ZIPS.reset();
  ++GENERATION;
}

double _haversine_km(double lat1, double lon1, double lat2, double lon2) {
  double p1 = rad(lat1), p2 = rad(lat2);
  double dp = rad(lat2 - lat1), dl = rad(lon2 - lon1);
  // a runs from 0 for equal points to 1 for antipodes; rounding can push it slightly past 1, where
  // asin would give NaN.
  double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2 * EARTH_RADIUS_KM * std::asin(std::min(1.0, std::sqrt(a)));
}

void reset_tv_lookup_for_tests() {
  {
    MutexLock hold(TV_MUTEX);
    TV_RADIUS_KM = DEFAULT_RADIUS_KM;
    TV_INCLUDE_LOWPOWER = false;
    OVERRIDE_DIR.clear();
  }
  reset_cache();
}

}  // namespace tess::rf
