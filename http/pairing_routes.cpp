/*
 * Connects HTTP paths to the pairing handshake: an app asks, the host decides, and the app polls
 * with the returned id and its own nonce to collect the outcome. Asking and polling are open,
 * while deciding and revoking need host access.
 */
#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "http/access_control.h"
#include "http/pairing.h"

namespace tess::http {
namespace {

// A loopback caller that is not the dashboard is some page or program on this computer; a
// page says which site it is from.
std::string requester_place(const Request& r) {
  if (!r.is_loopback() || _host(r)) return r.client_ip();
  std::string origin = r.header("Origin").substr(0, 100);
  // The requester chooses this text and the operator reads it, so bytes outside printable ASCII
  // become '?'.
  for (char& c : origin)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return origin.empty() ? "a program on this computer (not the dashboard)"
                        : "a web page (" + origin + ") in this computer's browser";
}

}  // namespace

void register_pairing_routes(RouteTable& routes) {
  routes.get("/hello", Access::open, [](Request& r) {
    r.send_json(Json{{"app", "Tessarine"}, {"version", VERSION}, {"name", hello_host_label()}, {"pair", 1}});
  });
  routes.post("/pair/request", Access::open, [](Request& r) {
    auto [code, body] =
        pair_request(r.client_ip(), r.q("name"), r.q("code"), r.q("nonce"), r.q("scopes"), requester_place(r));
    r.send_json(body, code);
  });
  // pair_request refuses nonces over 128 characters, so the cut never shortens an accepted one.
  routes.get("/pair/poll", Access::open,
             [](Request& r) { r.send_json(pair_poll(r.q("id").substr(0, 32), r.q("nonce").substr(0, 128))); });
  routes.post("/pair/decide", Access::host, [](Request& r) {
    // Only exactly "1" approves; any other value denies a pending request and starts its address's
    // cool-down.
    r.send_json(Json{{"ok", pair_decide(r.q("id").substr(0, 32), r.q("ok") == "1") ? 1 : 0}});
  });
  routes.post("/pair/revoke", Access::host, [](Request& r) {
    pair_revoke(r.q("id"));
    r.send_json(Json{{"ok", 1}});
  });
}

}  // namespace tess::http
