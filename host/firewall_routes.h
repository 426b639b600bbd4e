#pragma once

#include "http/route_table.h"

namespace tess::host {

// GET /net/firewall, POST /net/firewall/fix and GET /net/firewall/lan.
void register_firewall_routes(http::RouteTable& routes);

}  // namespace tess::host
