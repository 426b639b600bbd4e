// The station's link to the site's broker: one named thread ("site-link") per settings run
// that connects (TLS and a login by default), keeps the session up with back-off, publishes
// the latest state and feeds the site view. Nothing local waits on it: the dashboard reads
// only what the thread last stored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "site/site_settings.h"
#include "site/site_view.h"

namespace tess::site {

struct LinkStatus {
  bool enabled = false;
  bool connected = false;
  std::string error;  // why the last attempt failed, for the user; never holds a secret
  long long sessions = 0;
  long long sent = 0;
  double next_try_in_s = 0;
};

// What the link publishes: the station's cards and its current plan (null: none), and the
// meters alone (card key -> [rf dBm, audio dBFS]), cheaper, for the passes between.
struct StationSource {
  std::function<Json()> cards;
  std::function<Json()> plan;
  std::function<Json()> meters;
};

// Starts a run with these settings (ending the previous one); publish: this station has gear
// of its own (a site view alone only listens).
void start_link(const SiteSettings& s, StationSource source, bool publish);
void stop_link();
LinkStatus link_status();
// Someone looks at another stage's cards: take the site's meters for the next 30 s (a site
// view alone always takes them).
void want_meters();
SiteView& site_view();
// The station name in use (the setting, else the host name).
std::string station_name(const SiteSettings& s);

// The words for a refused connection (CONNACK code of MQTT 3.1.1).
std::string connack_text(int rc);

}  // namespace tess::site
