/*
 * Keeps the two calibration points in a JSON file and serves the route that changes them. A
 * request takes its points from the query or from the peaks seen so far; a point it leaves out is
 * filled from the file, the merged pair is written back, and set_cal then puts it in force for the
 * client. apply_g3_cal does that last step alone, from the file.
 */
#include "backends/sennheiser_g3/g3_cal.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "backends/sennheiser_g3/g3_client.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "http/request.h"
#include "http/route_table.h"

namespace tess::backends::sennheiser_g3 {
namespace {

const char* CAL_FILE = "g3_cal.json";

// A missing key, a non-number, a non-finite number and 0 all count as not set, so a damaged file
// falls back point by point: {"rf_max": 0, "af_max": 12} yields just af_max.
std::optional<double> point(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v == 0) return std::nullopt;
  return v;
}

// A query value as a calibration point: absent, empty or 0 is none; anything else must be a
// finite number above 0.
std::optional<double> query_point(const http::Request& r, const char* key) {
  auto it = r.query().find(key);
  if (it == r.query().end()) return std::nullopt;
  const std::string& text = it->second;
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // *end catches trailing text: "12x" parses as 12 but stops at the x.
  if (end == text.c_str() || *end || !std::isfinite(v))
    throw std::invalid_argument(std::string(key) + ": not a number");
  if (v == 0) return std::nullopt;
  if (v < 0) throw std::invalid_argument(std::string(key) + ": must be above 0");
  return v;
}

// A whole value is written as an integer, so 90.0 appears as 90 while 70.5 stays as it is; the
// 1e15 bound keeps the cast within long long.
Json point_json(std::optional<double> v) {
  if (!v) return nullptr;
  if (*v == std::floor(*v) && std::fabs(*v) < 1e15) return static_cast<long long>(*v);
  return *v;
}

}  // namespace

Json cal_json(std::optional<double> rf_max, std::optional<double> af_max) {
  return Json{{"rf_max", point_json(rf_max)}, {"af_max", point_json(af_max)}};
}

SavedCal load_g3_cal() {
  const auto file = settings::load(CAL_FILE);
  if (!file || !file->is_object()) return {};
  return SavedCal{point(*file, "rf_max"), point(*file, "af_max")};
}

void save_g3_cal(std::optional<double> rf_max, std::optional<double> af_max) {
  settings::write_direct(CAL_FILE, cal_json(rf_max, af_max));
}

void apply_g3_cal() {
  const SavedCal saved = load_g3_cal();
  set_cal(saved.rf_max, saved.af_max);
}

void register_g3_routes(http::RouteTable& routes) {
  routes.post("/g3/calibrate", http::Access::paired, [](http::Request& r) {
    try {
      std::optional<double> rf, af;
      if (r.q("use_peaks") == "1") {
        const G3Peaks peaks = current_peaks();
        if (peaks.rf > 0) rf = static_cast<double>(peaks.rf);
        if (peaks.af > 0) af = static_cast<double>(peaks.af);
      } else {
        rf = query_point(r, "rf_max");
        af = query_point(r, "af_max");
      }
      {
        // Held from load to save, so two requests that each set one point cannot undo each
        // other's.
        RecursiveLock hold(STORE_LOCK);
        const SavedCal saved = load_g3_cal();
        if (!rf) rf = saved.rf_max;
        if (!af) af = saved.af_max;
        save_g3_cal(rf, af);
      }
      // A point that is still unset leaves the value in force alone, so the answer can show 140
      // where the file holds null.
      const G3Cal now = set_cal(rf, af);
      const G3Peaks peaks = current_peaks();
      r.send_json(
          Json{{"ok", 1}, {"cal", cal_json(now.rf_max, now.af_max)}, {"peaks", {{"rf", peaks.rf}, {"af", peaks.af}}}});
    } catch (const std::exception& e) {
      r.send_json(Json{{"ok", 0}, {"error", std::string(e.what()).substr(0, 120)}});
    }
  });
}

}  // namespace tess::backends::sennheiser_g3
