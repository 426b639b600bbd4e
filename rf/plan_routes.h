// HTTP routes of the whole-show plan: planning, reading and exporting the plan, importing a
// frequency list as the plan, and importing a spectrum scan file.
#pragma once

#include "http/route_table.h"

namespace tess::rf {

void register_plan_routes(http::RouteTable& routes);
// Ends a running plan search and waits (up to a few seconds) until its thread is done.
void stop_plan_search();
bool plan_search_running();

}  // namespace tess::rf
