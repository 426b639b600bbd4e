// Routes of the history, event log, line check, notification preference and walk test.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::http {
class RouteTable;
}

namespace tess::monitor {

void register_monitor_routes(http::RouteTable& routes);
// The walk test: start, stop, markers, recordings.
void register_walk_routes(http::RouteTable& routes);

// The POST /export/csv and /export/events flows: save dialog, then the file.
Json export_timeline(int mins);
Json export_events(int mins);

}  // namespace tess::monitor
