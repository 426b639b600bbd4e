// The one place that lists every route registration. Each module registers its own
// routes from its *_routes.cpp; add the call here when a module gains routes.
#include "server/route_index.h"

#include "monitor/monitor_routes.h"
#include "monitor/thresholds.h"
#include "server/static_routes.h"

namespace tess::server {

void register_all_routes(RouteTable& routes) {
  register_static_routes(routes);
  monitor::register_thresholds_routes(routes);
  monitor::register_monitor_routes(routes);
}

}  // namespace tess::server
