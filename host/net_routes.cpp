/*
 * Serves the host's address state over HTTP: the handlers pass query values to the address
 * functions and answer with JSON, or with a PNG for the phone link.
 */
#include "host/net_routes.h"

#include <nlohmann/json.hpp>

#include "host/network_addresses.h"
#include "http/png.h"

namespace tess::host {
namespace {

void net(http::Request& r) {
  r.send_json(net_object());
}

void setup(http::Request& r) {
  const PhoneNet stored = store_net_choice(r.q("device"), r.q("phone"));
  r.send_json(Json{{"ok", 1}, {"device_ip", stored.device_ip}, {"phone_ip", stored.ip}, {"qr_ip", qr_ip()}});
}

void qr(http::Request& r) {
  auto png = http::_qr_png(phone_link(r.q("ip")));
  if (!png) {
    r.send_json(Json{{"error", "qr"}}, 500);
    return;
  }
  // The image can hold the pairing token, so no cache may keep it.
  r.send(*png, "image/png", 200, {{"Cache-Control", "no-store"}});
}

}  // namespace

void register_net_routes(http::RouteTable& routes) {
  routes.get("/net", http::Access::paired, net);
  routes.post("/net/setup", http::Access::host, setup);
  routes.get("/qr", http::Access::paired, qr);
}

}  // namespace tess::host
