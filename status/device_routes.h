#pragma once

#include "http/route_table.h"

namespace tess::status {

// The demo switch, the purge of offline devices and the identify command.
void register_device_routes(http::RouteTable& routes);

}  // namespace tess::status
