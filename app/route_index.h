#pragma once

#include "http/route_table.h"

namespace tess::app {

// Every route of the program, registered from the module that owns it.
void register_all_routes(http::RouteTable& routes);

}  // namespace tess::app
