#pragma once

#include "server/route_table.h"

namespace tess::server {

// The pages, favicon, icon, manifest and documents.
void register_static_routes(RouteTable& routes);

extern const char* const FAVICON_SVG;

}  // namespace tess::server
