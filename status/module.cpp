/*
 * Hands the module's one route table to both the status and device registrars.
 */
#include "status/module.h"

#include "status/device_routes.h"
#include "status/status_payload.h"

namespace tess::status {

void add_module(http::Module& m) {
  register_status_routes(m.routes());
  register_device_routes(m.routes());
}

}  // namespace tess::status
