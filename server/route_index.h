#pragma once

#include "server/route_table.h"

namespace tess::server {

// Every route of the program, registered from the module that owns it.
void register_all_routes(RouteTable& routes);

}  // namespace tess::server
