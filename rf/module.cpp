/*
 * Connects the RF code to the host program: it registers the routes, the loaders that read the
 * stored files, and four parts of a show file with their export, import and reload functions.
 * Loaders and reload entries call the same load functions, so each of these has to cope with being
 * run again over data already in memory.
 */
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
  m.loader("load_scan", [] { load_scan(); });

  // The only one of the four parts without a reset entry. Its reload also passes the radius and
  // low-power choice on to the TV lookup.
  m.show_part({.member = "location",
               .live_files = {"location.json"},
               .export_value = [](const auto&) { return export_location(); },
               .import_value = import_object(import_location),
               .reload = [] { load_location(); }});
  // An absent or non-array value gives 0 without calling import_backups. The plan and scan parts
  // below differ: they call their import function even then, with JSON null for an absent value.
  m.show_part({.member = "backups",
               .live_files = {"backups.json"},
               .export_value = [](const auto&) { return export_backups(); },
               .import_value = [](const Json* v,
                                  const ShowImport&) { return Json(v && v->is_array() ? import_backups(*v) : 0); },
               .reload = [] { load_backups(); },
               .reset = [] { new_show_backups(); }});
  // A show saved before plans existed has none: the plan of the show it replaces goes.
  m.show_part(
      {.member = "plan",
       .live_files = {PLAN_FILE},
       .export_value = [](const auto&) { return export_plan(); },
       .import_value = [](const Json* v, const ShowImport&) { return Json(import_plan(v ? *v : Json(nullptr))); },
       .reload = [] { load_plan(); },
       .reset = [] { new_show_plan(); }});
  // The imported scan travels with the show; a show without one clears it.
  m.show_part(
      {.member = "scan",
       .live_files = {SCAN_FILE},
       .export_value = [](const auto&) { return export_scan(); },
       .import_value = [](const Json* v, const ShowImport&) { return Json(import_scan(v ? *v : Json(nullptr))); },
       .reload = [] { load_scan(); },
       .reset = [] { new_show_scan(); }});
  m.offers("rf.scan_provider");
  m.offers("rf.plan_labels");
}

}  // namespace tess::rf
