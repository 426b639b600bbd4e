/*
 * Registers the host module's routes, adds a loader that calls load_phone_net, and offers named
 * entries, among them the diagnostics hooks.
 */
#include "host/module.h"

#include "host/firewall_routes.h"
#include "host/net_routes.h"
#include "host/network_addresses.h"
#include "host/problem_report.h"
#include "host/report_routes.h"

namespace tess::host {

void add_module(http::Module& m) {
  register_net_routes(m.routes());
  register_report_routes(m.routes());
  register_firewall_routes(m.routes());
  m.loader("boot load_phone_net", [] { load_phone_net(); });
  m.offers("host.net_sources");
  m.offers("host.current_show");
  // The diagnostics sections, one per module that has something to say.
  DiagHooks& d = diag_hooks();
  // The hook's address is handed over, so d has to refer to the shared object; a local copy would
  // end with this call.
  m.offers("host.diag.status", &d.status);
  m.offers("host.diag.backends", &d.backends);
  m.offers("host.diag.demo", &d.demo);
  m.offers("host.diag.show", &d.show);
  m.offers("host.diag.console", &d.console);
  m.offers("host.diag.line_check", &d.line_check);
  m.offers("host.diag.rf_analyzer", &d.rf_analyzer);
  m.offers("host.diag.audio", &d.audio);
}

}  // namespace tess::host
