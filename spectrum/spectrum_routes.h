// The spectrum monitor's HTTP routes.
#pragma once

#include <functional>

#include "core/json_text.h"
#include "http/route_table.h"

namespace tess::spectrum {

void register_spectrum_routes(http::RouteTable& routes);

// What /rf/scan adds from the TV lookup and the saved location: {"tv", "tv_available",
// "location_set"}. Wired at integration; without it the scan reports no TV data.
void set_scan_context(std::function<Json()> provider);

}  // namespace tess::spectrum
