/*
 * Connects the monitor code to the app through the module object. It registers the routes and the
 * thresholds loader, then describes how thresholds and walk tests are exported to and imported
 * from a show. The remaining entries hand callbacks to other modules, for moving history keys and
 * for reporting the line check.
 */
#include "monitor/module.h"

#include "backends/device_identity.h"
#include "core/debug_log.h"
#include "host/problem_report.h"
#include "monitor/alarm_ack.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_rekey.h"
#include "monitor/line_check.h"
#include "monitor/monitor_routes.h"
#include "monitor/thresholds.h"
#include "monitor/walk_recorder.h"

namespace tess::monitor {

void add_module(http::Module& m) {
  register_thresholds_routes(m.routes());
  register_monitor_routes(m.routes());
  register_walk_routes(m.routes());
  register_ack_routes(m.routes());
  m.loader("load_thresholds", [] { load_thresholds(); });

  // Import applies the values in memory first and then saves. A failed save is logged and the new
  // values stay in force. A show without a thresholds object leaves the current ones, which are
  // still written out.
  m.show_part({.member = "thresholds",
               .live_files = {"thresholds.json"},
               .export_value = [](const auto&) { return thresholds_json(); },
               .import_value =
                   [](const Json* v, const ShowImport&) {
                     if (v && v->is_object()) apply_thresholds_clamped(*v);
                     try {
                       save_thresholds();
                     } catch (...) {
                       dbg("import thresholds");
                     }
                     return Json();
                   },
               .reload = [] { load_thresholds(); }});
  // Shows from before walk tests attach none.
  m.show_part(
      {.member = "walktests",
       .live_files = {WALK_ATTACHED_FILE},
       .export_value = [](const auto&) { return walk_show_export(); },
       .import_value = [](const Json* v, const ShowImport&) { return Json(walk_show_import(v ? *v : Json::array())); },
       .reset = [] { walk_show_new(); }});
  m.offers("monitor.label_source");
  // The history rows move outside the store lock: the database has its own.
  m.sets("backends.key_movers", [] {
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& k) { move_history_keys(k); }, false);
  });
  // The view is built whenever the callback runs, so reading it can itself end a check that has
  // nothing pending.
  m.sets("host.diag.line_check",
         [] { host::diag_hooks().line_check.set([] { return to_json_text(linecheck_view()); }); });
}

}  // namespace tess::monitor
