// GET and POST /sennheiser/config, POST /sennheiser/diag.
#pragma once

#include "http/route_table.h"

namespace tess::backends::sennheiser_ssc {

// A settings body larger than this is refused (413) and the connection closed.
inline constexpr size_t SENN_BODY_MAX = 200000;
inline constexpr size_t DIAG_MAX = 8;

void register_sennheiser_routes(http::RouteTable& routes);

}  // namespace tess::backends::sennheiser_ssc
