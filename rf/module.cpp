#include "rf/module.h"

#include "rf/backups.h"
#include "rf/location.h"
#include "rf/plan_routes.h"
#include "rf/plan_store.h"
#include "rf/rf_routes.h"

namespace tess::rf {

void add_module(http::Module& m) {
  register_rf_routes(m.routes());
  register_plan_routes(m.routes());
  m.loader("load_location", [] { load_location(); });
  m.loader("load_backups", [] { load_backups(); });
  m.loader("load_plan", [] { load_plan(); });
  m.offers("rf.scan_provider");
}

}  // namespace tess::rf
