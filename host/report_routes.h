// POST /report/send and GET /diag/report.
#pragma once

#include "http/route_table.h"

namespace tess::host {

void register_report_routes(http::RouteTable& routes);

}  // namespace tess::host
