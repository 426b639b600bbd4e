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

  ShowPart location;
  location.member = "location";
  location.live_files = {"location.json"};
  location.export_value = [](const auto&) { return export_location(); };
  location.import_value = [](const Json* v, const ShowImport&) {
    if (v && v->is_object()) import_location(*v);
    return Json();
  };
  location.reload = [] { load_location(); };
  m.show_part(std::move(location));

  ShowPart backups;
  backups.member = "backups";
  backups.live_files = {"backups.json"};
  backups.export_value = [](const auto&) { return export_backups(); };
  backups.import_value = [](const Json* v, const ShowImport&) { return Json(v && v->is_array() ? import_backups(*v) : 0); };
  backups.reload = [] { load_backups(); };
  backups.reset = [] { new_show_backups(); };
  m.show_part(std::move(backups));

  // A show saved before plans existed has none: the plan of the show it replaces goes.
  ShowPart plan;
  plan.member = "plan";
  plan.live_files = {PLAN_FILE};
  plan.export_value = [](const auto&) { return export_plan(); };
  plan.import_value = [](const Json* v, const ShowImport&) { return Json(import_plan(v ? *v : Json(nullptr))); };
  plan.reload = [] { load_plan(); };
  plan.reset = [] { new_show_plan(); };
  m.show_part(std::move(plan));
  m.offers("rf.scan_provider");
}

}  // namespace tess::rf
