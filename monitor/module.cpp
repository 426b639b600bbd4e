#include "monitor/module.h"

#include "backends/device_identity.h"
#include "host/problem_report.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_rekey.h"
#include "monitor/line_check.h"
#include "monitor/monitor_routes.h"
#include "monitor/thresholds.h"

namespace tess::monitor {

void add_module(http::Module& m) {
  register_thresholds_routes(m.routes());
  register_monitor_routes(m.routes());
  register_walk_routes(m.routes());
  m.loader("load_thresholds", [] { load_thresholds(); });
  m.offers("monitor.label_source");
  // The history rows move outside the store lock: the database has its own.
  m.sets("backends.key_movers", [] {
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& k) { move_history_keys(k); }, false);
  });
  m.sets("host.diag.line_check", [] { host::diag_hooks().line_check.set([] { return to_json_text(linecheck_view()); }); });
}

}  // namespace tess::monitor
