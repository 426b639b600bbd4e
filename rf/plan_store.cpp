/*
 * Keeps one frequency plan and one imported scan in memory, each behind its own mutex, and mirrors
 * them to their settings files. A change that must last takes the store lock first, then the mutex
 * just long enough to swap the value, and then writes the file and marks the show changed.
 * Start-up loading swaps the value without writing. A generation counter ties the plan to a
 * running search, whose result is dropped once another plan has been set. JSON from a file or a
 * show has to pass a parser before it is kept.
 */
#include "rf/plan_store.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/show_change.h"
#include "core/store_lock.h"
#include "core/thread_annotations.h"

namespace tess::rf {
namespace {

Mutex PLAN_MUTEX;
// Null means no plan, and is written to the file as a null "plan" member.
Json PLAN GUARDED_BY(PLAN_MUTEX) = nullptr;
// Changed under PLAN_MUTEX only; a search reads it without the lock to see it should stop.
std::atomic<unsigned> PLAN_GEN{0};

Mutex SCAN_IMPORT_MUTEX;
// The trace is const and shared, so a reader copies the pointer under the mutex and formats a long
// scan after releasing it, even while a new import swaps the pointer.
std::shared_ptr<const ScanTrace> SCAN_IMPORT GUARDED_BY(SCAN_IMPORT_MUTEX);

// 0 Hz means no frequency and becomes null; hz_of turns null back into 0, so an unplaced channel
// survives the round trip.
Json mhz_or_null(Hz hz) {
  return hz ? Json(mhz3(hz)) : Json(nullptr);
}

// Null gives 0 Hz, while nullopt refuses the value. 470.125 becomes 470125000; rounding matters
// because the product may fall just below the whole number. The upper bound keeps the product at
// 1e13 or less, well inside the range of llround.
std::optional<Hz> hz_of(const Json& v) {
  if (v.is_null()) return Hz{0};
  if (!v.is_number()) return std::nullopt;
  const double mhz = v.get<double>();
  if (!std::isfinite(mhz) || mhz <= 0 || mhz > 1e7) return std::nullopt;
  return static_cast<Hz>(std::llround(mhz * 1e6));
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<PlanAction> action_of(const std::string& s) {
  // Comparing with action_name, which also writes the text, keeps reading and writing in step. An
  // action left out of this list makes a stored plan that uses it unreadable as a whole.
  for (PlanAction a : {PlanAction::keep, PlanAction::retune, PlanAction::locked, PlanAction::unplaced})
    if (s == action_name(a)) return a;
  return std::nullopt;
}

void save_plan_logged(const Json& plan) {
  // A failed write must not undo the change: the plan stays in memory and the show is still marked
  // changed.
  try {
    settings::save(PLAN_FILE, Json{{"plan", plan}});
  } catch (...) {
    dbg("save plan");
  }
  _show_changed();
}

}  // namespace

Json plan_json(const WholePlan& plan, const std::string& made, const Json& options) {
  Json channels = Json::array();
  int unplaced = 0;
  for (const PlannedChannel& c : plan.channels) {
    // The comparison adds 1 or 0. The count goes by the missing frequency, not by the action.
    unplaced += c.planned_hz == 0;
    channels.push_back(Json{{"key", c.key},
                            {"name", c.name},
                            {"model", c.model},
                            {"band", c.band},
                            {"current_mhz", mhz_or_null(c.current_hz)},
                            {"planned_mhz", mhz_or_null(c.planned_hz)},
                            {"action", action_name(c.action)},
                            {"rule", c.rule},
                            {"why", c.why}});
  }
  Json backups = Json::array();
  for (const BandBackups& b : plan.backups) {
    Json mhz = Json::array();
    for (Hz hz : b.hz) mhz.push_back(mhz3(hz));
    backups.push_back(Json{{"band", b.band}, {"mhz", std::move(mhz)}});
  }
  Json j = Json::object();
  j["made"] = made;
  j["options"] = options;
  j["channels"] = std::move(channels);
  j["backups"] = std::move(backups);
  j["placed"] = plan.placed();
  j["unplaced"] = unplaced;
  return j;
}

// One bad entry refuses the whole plan, so a half-read plan never comes out. "made", "options" and
// the two counts are not looked at; a caller that needs them must check them itself.
std::optional<WholePlan> plan_from_json(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto chans = doc.find("channels");
  auto spares = doc.find("backups");
  if (chans == doc.end() || !chans->is_array() || chans->size() > PLAN_CHANNELS_MAX) return std::nullopt;
  if (spares == doc.end() || !spares->is_array() || spares->size() > PLAN_CHANNELS_MAX) return std::nullopt;
  WholePlan p;
  for (const Json& c : *chans) {
    if (!c.is_object()) return std::nullopt;
    PlannedChannel out;
    auto key = text_of(c, "key"), name = text_of(c, "name"), model = text_of(c, "model"), band = text_of(c, "band"),
         action = text_of(c, "action"), rule = text_of(c, "rule"), why = text_of(c, "why");
    if (!key || !name || !model || !band || !action || !rule || !why) return std::nullopt;
    auto a = action_of(*action);
    // A missing key refuses the plan, but an explicit null passes as 0 Hz. The contains test must
    // come first, because [] on a const Json needs the key to exist.
    auto cur = c.contains("current_mhz") ? hz_of(c["current_mhz"]) : std::nullopt;
    auto planned = c.contains("planned_mhz") ? hz_of(c["planned_mhz"]) : std::nullopt;
    if (!a || !cur || !planned) return std::nullopt;
    out.key = *key, out.name = *name, out.model = *model, out.band = *band, out.rule = *rule, out.why = *why;
    out.action = *a, out.current_hz = *cur, out.planned_hz = *planned;
    p.channels.push_back(std::move(out));
  }
  for (const Json& b : *spares) {
    if (!b.is_object()) return std::nullopt;
    auto band = text_of(b, "band");
    auto mhz = b.find("mhz");
    if (!band || mhz == b.end() || !mhz->is_array() || mhz->size() > PLAN_CHANNELS_MAX) return std::nullopt;
    BandBackups out{*band, {}};
    for (const Json& m : *mhz) {
      auto hz = hz_of(m);
      // hz_of accepts null as 0, which suits an unplaced channel but not a backup, so 0 is refused
      // here.
      if (!hz || *hz == 0) return std::nullopt;
      out.hz.push_back(*hz);
    }
    p.backups.push_back(std::move(out));
  }
  return p;
}

// Returns a copy made under the lock, so the caller may change it without touching the store.
Json current_plan() {
  MutexLock hold(PLAN_MUTEX);
  return PLAN;
}

unsigned set_current_plan(Json plan) {
  unsigned gen = 0;
  // Under the store lock the file is written in the order the plans were set.
  _locked([&] {
    {
      MutexLock hold(PLAN_MUTEX);
      PLAN = plan;
      gen = ++PLAN_GEN;
    }
    // Written after PLAN_MUTEX is released, so readers do not wait for the disk.
    save_plan_logged(plan);
  });
  return gen;
}

// If a search began at generation 7 and the plan was cleared since, the counter is 8 and its
// result is refused. A successful store leaves the counter alone, so the same search can store
// again.
bool set_search_plan(unsigned gen, Json plan) {
  bool stored = false;
  _locked([&] {
    {
      MutexLock hold(PLAN_MUTEX);
      // Leaves only the lambda: stored stays false and neither the file nor the show is touched.
      // Testing under the mutex that guards each increment means no new generation can slip in
      // between the test and the store.
      if (PLAN_GEN.load() != gen) return;
      PLAN = plan;
      stored = true;
    }
    save_plan_logged(plan);
  });
  return stored;
}

unsigned plan_generation() {
  return PLAN_GEN.load();
}

void supersede_plan_search() {
  MutexLock hold(PLAN_MUTEX);
  ++PLAN_GEN;
}

void clear_current_plan() {
  set_current_plan(nullptr);
}

void load_plan() {
  Json plan = nullptr;
  if (auto doc = settings::load(PLAN_FILE)) {
    auto it = doc->find("plan");
    // The parser serves only as a test here; the file's own JSON is kept, unlike in import_plan.
    if (it != doc->end() && plan_from_json(*it)) plan = *it;
  }
  MutexLock hold(PLAN_MUTEX);
  PLAN = std::move(plan);
  // A search begun before the load must not overwrite what was just loaded.
  ++PLAN_GEN;
}

Json export_plan() {
  return current_plan();
}

bool import_plan(const Json& member) {
  // The stored plan is rebuilt from its parts, so nothing but the known shape gets in.
  if (auto p = plan_from_json(member)) {
    // The parse above has proved that member is an object, so missing or mistyped extras can
    // simply fall back to defaults.
    const Json options =
        member.contains("options") && member["options"].is_object() ? member["options"] : Json::object();
    const std::string made =
        member.contains("made") && member["made"].is_string() ? member["made"].get<std::string>() : "plan";
    set_current_plan(plan_json(*p, made, options));
    return true;
  }
  // A refused member clears the plan, so the plan of the show before does not linger in the one
  // being opened.
  clear_current_plan();
  return false;
}

void new_show_plan() {
  clear_current_plan();
}

namespace {

void keep_scan(std::shared_ptr<const ScanTrace> p, bool save) {
  _locked([&] {
    {
      MutexLock hold(SCAN_IMPORT_MUTEX);
      SCAN_IMPORT = p;
    }
    // On loading, the value came from the file, so there is nothing to write and no change to the
    // show.
    if (!save) return;
    try {
      settings::save(SCAN_FILE, Json{{"scan", p ? scan_json(*p) : Json(nullptr)}});
    } catch (...) {
      dbg("save scan");
    }
    _show_changed();
  });
}

}  // namespace

Json scan_json(const ScanTrace& t) {
  Json pts = Json::array();
  // Levels are kept to two decimals: -87.456 is written as -87.46.
  for (const auto& [hz, l] : t.pts) pts.push_back(Json::array({hz, std::round(l * 100) / 100}));
  return Json{{"bin_hz", t.bin_hz}, {"rows", t.rows},           {"skipped", t.skipped}, {"dbuv", t.dbuv},
              {"unit", t.unit},     {"unit_from", t.unit_from}, {"layout", t.layout},   {"pts", std::move(pts)}};
}

std::optional<ScanTrace> scan_from_json(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto pts = doc.find("pts");
  const auto bin = doc.find("bin_hz");
  if (pts == doc.end() || !pts->is_array() || pts->empty() || pts->size() > SCAN_BINS_MAX || bin == doc.end() ||
      !bin->is_number_integer() || bin->get<Hz>() <= 0)
    return std::nullopt;
  ScanTrace t;
  t.bin_hz = bin->get<Hz>();
  Hz last = 0;
  for (const Json& p : *pts) {
    if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number()) return std::nullopt;
    const Hz hz = p[0].get<Hz>();
    const double l = p[1].get<double>();
    // Frequencies must rise strictly, so duplicates and unsorted points are refused; starting from
    // 0 also rules out a first point at 0 Hz or below.
    if (hz <= last || hz > MAX_RF_HZ || !std::isfinite(l) || l < -400 || l > 300) return std::nullopt;
    t.pts.emplace_back(hz, l);
    last = hz;
  }
  // The descriptive fields are read leniently, unlike the points: a missing or mistyped count
  // becomes 0 and a text becomes empty, and long texts are cut.
  auto count = [&](const char* k) {
    auto it = doc.find(k);
    return it != doc.end() && it->is_number_unsigned() ? it->get<std::size_t>() : std::size_t{0};
  };
  auto text = [&](const char* k) { return text_of(doc, k).value_or(""); };
  t.rows = count("rows");
  t.skipped = count("skipped");
  t.dbuv = doc.contains("dbuv") && doc["dbuv"].is_boolean() && doc["dbuv"].get<bool>();
  t.unit = text("unit").substr(0, 8);
  t.unit_from = text("unit_from").substr(0, 16);
  t.layout = text("layout").substr(0, 32);
  return t;
}

void set_imported_scan(ScanTrace trace) {
  keep_scan(std::make_shared<const ScanTrace>(std::move(trace)), true);
}

void clear_imported_scan() {
  keep_scan(nullptr, true);
}

void load_scan() {
  std::shared_ptr<const ScanTrace> p;
  if (auto doc = settings::load(SCAN_FILE))
    if (auto it = doc->find("scan"); it != doc->end())
      if (auto t = scan_from_json(*it)) p = std::make_shared<const ScanTrace>(std::move(*t));
  // Called even with a null pointer, so a file that does not read back leaves no scan in memory.
  keep_scan(std::move(p), false);
}

Json export_scan() {
  std::shared_ptr<const ScanTrace> p;
  {
    MutexLock hold(SCAN_IMPORT_MUTEX);
    p = SCAN_IMPORT;
  }
  return p ? scan_json(*p) : Json(nullptr);
}

bool import_scan(const Json& member) {
  if (auto t = scan_from_json(member)) {
    set_imported_scan(std::move(*t));
    return true;
  }
  clear_imported_scan();
  return false;
}

void new_show_scan() {
  clear_imported_scan();
}

std::optional<ScanTrace> imported_scan() {
  std::shared_ptr<const ScanTrace> p;
  {
    MutexLock hold(SCAN_IMPORT_MUTEX);
    p = SCAN_IMPORT;
  }
  if (!p) return std::nullopt;
  // Copies the whole trace outside the lock; p keeps it alive if the scan is replaced meanwhile.
  return *p;
}

Json imported_scan_json(std::size_t points) {
  std::shared_ptr<const ScanTrace> t;
  {
    MutexLock hold(SCAN_IMPORT_MUTEX);
    t = SCAN_IMPORT;
  }
  if (!t || t->pts.empty()) return Json{{"overview", nullptr}};
  // Run length, rounded up so the result stays within the limit: 5000 points with a limit of 2000
  // give 6999 / 2000 = 3, hence 1667 runs. A scan of 1500 gives 1 and keeps each point.
  const std::size_t n = t->pts.size(),
                    per = std::max<std::size_t>(1, (n + points - 1) / std::max<std::size_t>(1, points));
  Json pts = Json::array();
  double lo = t->pts[0].second, hi = lo;
  for (std::size_t i = 0; i < n; i += per) {
    // The loudest point keeps its own frequency, so a narrow carrier is not shifted or averaged
    // away; on a tie the first one stays.
    std::size_t loud = i;
    for (std::size_t k = i; k < std::min(n, i + per); ++k)
      if (t->pts[k].second > t->pts[loud].second) loud = k;
    const double l = std::round(t->pts[loud].second * 10) / 10;
    lo = std::min(lo, l), hi = std::max(hi, l);
    pts.push_back(Json::array({t->pts[loud].first, l}));
  }
  Json ov = Json{{"band", Json::array({t->pts.front().first, t->pts.back().first})},
                 {"lo", lo},
                 {"hi", hi},
                 {"pts", std::move(pts)}};
  return Json{{"overview", std::move(ov)}, {"rows", t->rows}, {"skipped", t->skipped},     {"bin_hz", t->bin_hz},
              {"dbuv", t->dbuv},           {"unit", t->unit}, {"unit_from", t->unit_from}, {"layout", t->layout}};
}

void reset_plan_store_for_tests() {
  {
    MutexLock hold(PLAN_MUTEX);
    // The generation counter and the files are left as they are.
    PLAN = nullptr;
  }
  MutexLock hold(SCAN_IMPORT_MUTEX);
  SCAN_IMPORT.reset();
}

}  // namespace tess::rf
