// GET /site (the strips), /site/stage (one station's cards), GET and POST /site/settings.
#pragma once

#include "http/route_table.h"

namespace tess::site {

void register_site_routes(http::RouteTable& routes);
// Reads "site.json" and (re)starts the link with it.
void load_site();
// This station's name on the site; empty for a site view alone.
std::string own_station();
// The "site" key of /status: the link, the station count, other stages' alarms when shown.
Json site_status_key();

}  // namespace tess::site
