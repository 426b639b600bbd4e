#pragma once

#include "http/route_table.h"

namespace tess::show {
// /host/label, /host/accent, /update/check, /update/pref, /startup, /startup/prompt, /view.
void register_host_prefs_routes(http::RouteTable& routes);
}  // namespace tess::show
