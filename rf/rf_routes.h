// HTTP routes of RF coordination: location and TV lookup, TV data refresh, country,
// High Density, backup frequencies and the clear-frequency suggestions.
#pragma once

#include <functional>

#include "http/route_table.h"
#include "rf/suggest.h"

namespace tess::rf {

void register_rf_routes(http::RouteTable& routes);

// The spectrum monitor hands in its level lookup here once it exists; with no provider (or
// an empty function from it) suggestions are ranked without measurements.
void set_scan_provider(std::function<ScanFn()> provider);
// The analyser's level lookup now, or an empty function when none is connected.
ScanFn current_scan();

// The body of GET /rf/suggest for a channel key, without the HTTP part.
Json _suggest(const std::string& key);

}  // namespace tess::rf
