// Sending the stored plan to the receivers: the list of changes, the send with its read-back per
// channel, and one Undo. Host only; refused under the monitor-only lock.
#pragma once

#include "http/route_table.h"

namespace tess::rf {

// POST /rf/plan/send (confirm, on_air), GET /rf/plan/send, POST /rf/plan/undo.
void register_send_routes(http::RouteTable& routes);
void reset_send_for_tests();

}  // namespace tess::rf
