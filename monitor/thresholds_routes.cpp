#include <nlohmann/json.hpp>

#include "app/debug_log.h"
#include "monitor/thresholds.h"
#include "server/route_table.h"

namespace tess::monitor {

void register_thresholds_routes(server::RouteTable& routes) {
  routes.post("/thresholds", [](server::Request& r) {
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
