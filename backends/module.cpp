/*
 * Registers the G3 and SSC routes with the app's module and announces the host address offer.
 */
#include "backends/module.h"

#include "backends/sennheiser_g3/g3_cal.h"
#include "backends/sennheiser_ssc/sennheiser_routes.h"

namespace tess::backends {

void add_module(http::Module& m) {
  sennheiser_g3::register_g3_routes(m.routes());
  sennheiser_ssc::register_sennheiser_routes(m.routes());
  m.offers("backends.host_addresses");
}

}  // namespace tess::backends
