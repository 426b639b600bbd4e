#include "host/firewall_routes.h"

#include "core/data_folder.h"
#include "host/firewall.h"
#include "http/access_control.h"

namespace tess::host {

void register_firewall_routes(http::RouteTable& routes) {
  using http::Request;
  // The gate answers {} to every caller but the host.
  routes.get("/net/firewall", http::Access::host_or(200, "{}"), [](Request& r) {
    auto state = firewall_state(!r.q("force").empty());
    r.send_json(state ? *state : Json::object());
  });
  routes.post("/net/firewall/fix", http::Access::paired, [](Request& r) {
    // Paired phones pass the gate; only the host's own window may raise the elevation prompt.
    r.send_json(Json{{"ok", http::_host(r) && firewall_fix()}});
  });
  routes.get("/net/firewall/lan", http::Access::host_or(200, "{}"),
             [](Request& r) { r.send_json(lan_firewall_hint_cached(PORT)); });
}

}  // namespace tess::host
