/*
 * Serves the threshold form: query texts go unparsed into apply_thresholds_clamped(), which does
 * the converting and clamping. The answer lists the values now in force, so it is sent even when
 * saving fails.
 */
#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "http/route_table.h"
#include "monitor/thresholds.h"

namespace tess::monitor {

void register_thresholds_routes(http::RouteTable& routes) {
  routes.post("/thresholds", http::Access::host, [](http::Request& r) {
    Json values = Json::object();
    for (const char* key : {"rf", "clip", "batt", "backup_dbm"}) {
      auto it = r.query().find(key);
      if (it != r.query().end()) values[key] = it->second;
    }
    apply_thresholds_clamped(values);
    try {
      save_thresholds();
    } catch (...) {
      dbg("save thresholds");
    }
    r.send_json(thresholds_json());
  });
}

}  // namespace tess::monitor
