// HTTP routes of the whole-show plan: planning, reading and exporting the plan, importing a
// frequency list as the plan, and importing a spectrum scan file.
#pragma once

#include <functional>
#include <string>

#include "http/route_table.h"

namespace tess::rf {

void register_plan_routes(http::RouteTable& routes);
// The label the page shows for a channel key (empty: none); the frequency list names channels
// as the plan's table does. Installed by the show module at start.
void set_plan_label_source(std::function<std::string(const std::string& key)> fn);
// Ends a running plan search and waits (up to a few seconds) until its thread is done.
void stop_plan_search();
bool plan_search_running();

}  // namespace tess::rf
