// GET /net, POST /net/setup and GET /qr.
#pragma once

#include "http/route_table.h"

namespace tess::host {

void register_net_routes(http::RouteTable& routes);

}  // namespace tess::host
