/*
 * Registers the site's routes, boot loader, status key and hooks with the app, and holds the
 * view-only flag that decides whether the station publishes.
 */
#include "site/module.h"

#include <atomic>

#include "rf/extra_carriers.h"
#include "site/site_link.h"
#include "site/site_routes.h"

namespace tess::site {

namespace {
std::atomic<bool> VIEW_ONLY{false};
}

Hook<Json()>& cards_hook() {
  static Hook<Json()> hook;
  return hook;
}

void set_view_only(bool on) {
  VIEW_ONLY = on;
}

bool view_only() {
  return VIEW_ONLY;
}

void add_module(http::Module& m) {
  register_site_routes(m.routes());
  m.loader("boot load_site", [] { load_site(); });
  m.offers("site.cards", &cards_hook());
  m.status_key("site", [](const http::StatusView&) { return site_status_key(); });
  m.sets("rf.extra_carriers", [] {
    rf::extra_carriers_hook().set([] {
      std::vector<rf::ExtraCarrier> out;
      // Runs at each call of the hook, so the carriers are those the site view has at that moment.
      for (const Carrier& c : site_view().carriers(own_station())) out.push_back({c.hz, c.station, c.name});
      return out;
    });
  });
}

}  // namespace tess::site
