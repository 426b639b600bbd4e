/*
 * Serves the monitor's scan as JSON and accepts a new analyser address. A scan reply combines the
 * monitor's own data with TV and location facts from a provider stored under a mutex; scan_context
 * fills in whatever the provider leaves out.
 */
#include "spectrum/spectrum_routes.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "spectrum/rf_monitor.h"

namespace tess::spectrum {
namespace {

std::mutex CONTEXT_MUTEX;
std::function<Json()> CONTEXT;

Json scan_context() {
  std::function<Json()> f;
  {
    // Only the copy happens under the lock. The provider runs after release, so it may take its
    // time or call set_scan_context itself without deadlock.
    std::lock_guard<std::mutex> hold(CONTEXT_MUTEX);
    f = CONTEXT;
  }
  Json c = f ? f() : Json::object();
  if (!c.is_object()) c = Json::object();
  if (!c.contains("tv")) c["tv"] = Json::array();
  if (!c.contains("tv_available")) c["tv_available"] = false;
  if (!c.contains("location_set")) c["location_set"] = false;
  return c;
}

void rf_scan(http::Request& r) {
  auto m = current_rf();
  Json j = m ? m->get_scan() : Json{{"present", false}, {"windows", Json::array()}};
  // The plot's frame is always the US core band; the overview itself follows the country.
  j["band"] = Json::array({DEFAULT_BAND_LO, DEFAULT_BAND_HI});
  Json c = scan_context();
  j["tv"] = c["tv"];
  j["tv_available"] = c["tv_available"];
  j["location_set"] = c["location_set"];
  r.send_json(j);
}

void rf_scpi(http::Request& r) {
  // The reply reads the address back from load_rf_net, so it does not merely echo the request,
  // even on a 400.
  const bool ok = set_rf_net(r.q("addr", ""));
  r.send_json(Json{{"ok", ok ? 1 : 0}, {"addr", load_rf_net()}}, ok ? 200 : 400);
}

}  // namespace

void set_scan_context(std::function<Json()> provider) {
  std::lock_guard<std::mutex> hold(CONTEXT_MUTEX);
  CONTEXT = std::move(provider);
}

void register_spectrum_routes(http::RouteTable& routes) {
  routes.get("/rf/scan", http::Access::paired, rf_scan);
  routes.post("/rf/scpi", http::Access::host, rf_scpi);
}

}  // namespace tess::spectrum
