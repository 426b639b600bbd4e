#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "http/pairing.h"

namespace tess::http {

void register_pairing_routes(RouteTable& routes) {
  routes.get("/hello", Access::open, [](Request& r) {
    r.send_json(Json{{"app", "Tessarine"}, {"version", VERSION}, {"name", hello_host_label()}, {"pair", 1}});
  });
  routes.post("/pair/request", Access::open, [](Request& r) {
    auto [code, body] = pair_request(r.client_ip(), r.q("name"), r.q("code"), r.q("nonce"), r.q("scopes"));
    r.send_json(body, code);
  });
  routes.get("/pair/poll", Access::open, [](Request& r) {
    r.send_json(pair_poll(r.q("id").substr(0, 32), r.q("nonce").substr(0, 128)));
  });
  routes.post("/pair/decide", Access::host, [](Request& r) {
    r.send_json(Json{{"ok", pair_decide(r.q("id").substr(0, 32), r.q("ok") == "1") ? 1 : 0}});
  });
  routes.post("/pair/revoke", Access::host, [](Request& r) {
    pair_revoke(r.q("id"));
    r.send_json(Json{{"ok", 1}});
  });
}

}  // namespace tess::http
