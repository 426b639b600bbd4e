#pragma once

#include "http/route_table.h"

namespace tess::http {

// The pages, favicon, icon, manifest and documents.
void register_static_routes(RouteTable& routes);

extern const char* const FAVICON_SVG;

}  // namespace tess::http
