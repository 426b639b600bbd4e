#pragma once

namespace tess::http {
class RouteTable;
}

namespace tess::console {

// GET /remote/scenes, /remote/current; POST /remote/recall, /remote/allow, /console/config,
// /console/discover.
void register_console_routes(http::RouteTable& routes);

}  // namespace tess::console
