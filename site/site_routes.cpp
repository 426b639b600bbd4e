/*
 * Serves the site's HTTP routes and keeps the settings in use. load_site at boot and a POST to
 * /site/settings both store new settings under SETTINGS_MUTEX and then call restart, which gives
 * start_link the functions that read this station's cards, plan and meters. The read routes work
 * from a copy of the settings, the link's status and the site view, so they do not wait for the
 * broker.
 */
#include "site/site_routes.h"

#include <nlohmann/json.hpp>

#include "backends/channel_record.h"
#include "backends/live_set.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/thread_annotations.h"
#include "monitor/alert_flags.h"
#include "rf/plan_store.h"
#include "show/annotations.h"
#include "site/module.h"
#include "site/site_link.h"

namespace tess::site {

namespace {

using http::Request;

constexpr size_t SETTINGS_BODY_MAX = 16 * 1024;

Mutex SETTINGS_MUTEX;
SiteSettings SETTINGS GUARDED_BY(SETTINGS_MUTEX);

SiteSettings current() {
  MutexLock hold(SETTINGS_MUTEX);
  return SETTINGS;
}

// What the meters topic carries, straight from the backend: no decorations to build.
Json station_meters() {
  Json out = Json::object();
  const Json devices = backends::current_client().get_status();
  if (!devices.is_object()) return out;
  for (const auto& [ip, dev] : devices.items()) {
    // A device that is not an object gets dev.end() only to give chans a value; the next line
    // tests the device first and skips it before chans is used.
    auto chans = dev.is_object() ? dev.find("channels") : dev.end();
    if (!dev.is_object() || chans == dev.end() || !chans->is_object()) continue;
    for (const auto& [chn, ch] : chans->items()) {
      if (!ch.is_object() || !monitor::truthy(ch, "online")) continue;
      const auto rf = backends::number_field(ch, "rf_dbm");
      const auto audio = backends::audio_dbfs(ch);
      // A missing reading stays in its place as null, so the order holds: a channel with audio at
      // -18 and no RF value gives [null, -18].
      out[show::safe_key(backends::channel_key(ip, chn))] =
          Json::array({rf ? Json(*rf) : Json(nullptr), audio ? Json(*audio) : Json(nullptr)});
    }
  }
  return out;
}

// The link thread calls these functions later, at its own pace, so they must not rely on anything
// local to the caller. The cards hook is looked up at each call, which lets app/ set it after the
// link has started.
void restart(const SiteSettings& s) {
  StationSource src;
  src.cards = [] {
    auto fn = cards_hook().get();
    return fn ? fn() : Json::array();
  };
  src.plan = [] { return rf::current_plan(); };
  src.meters = station_meters;
  // A view-only station passes publish as false, which also makes the link take the site's meters
  // all the time.
  start_link(s, std::move(src), !view_only());
}

Json link_json() {
  const LinkStatus st = link_status();
  return Json{{"enabled", st.enabled},
              {"connected", st.connected},
              {"error", st.error.empty() ? Json(nullptr) : Json(st.error)},
              {"sessions", st.sessions},
              {"sent", st.sent},
              {"next_try_in_s", st.next_try_in_s}};
}

}  // namespace

void load_site() {
  // A settings file that cannot be loaded counts as an empty object, so the station still starts.
  SiteSettings s = settings_from_json(settings::load(SITE_FILE).value_or(Json::object()));
  // A site view alone has to listen, whatever the file says.
  if (view_only() && !s.broker.empty()) s.enabled = true;
  {
    // The lock ends before restart, so requests that read the settings do not wait while the old
    // run is brought down.
    MutexLock hold(SETTINGS_MUTEX);
    SETTINGS = s;
  }
  restart(s);
}

std::string own_station() {
  // Empty in view-only mode, where the station publishes nothing and so has no entry of its own in
  // the site.
  return view_only() ? std::string() : station_name(current());
}

Json site_status_key() {
  const SiteSettings s = current();
  Json j = link_json();
  j["site"] = s.site;
  j["station"] = station_name(s);
  j["view_only"] = view_only();
  j["stations"] = site_view().station_count();
  // The key is absent, not empty, when the setting is off.
  if (s.show_other_alarms) j["other_alarms"] = site_view().other_alarms(own_station());
  return j;
}

void register_site_routes(http::RouteTable& routes) {
  routes.get("/site", http::Access::reader, [](Request& r) {
    const SiteSettings s = current();
    r.send_json(Json{{"site", s.site},
                     {"station", view_only() ? Json(nullptr) : Json(station_name(s))},
                     {"link", link_json()},
                     {"strips", site_view().strips(core::mono_seconds(), core::wall_seconds())}});
  });
  routes.get("/site/stage", http::Access::reader, [](Request& r) {
    // A page that keeps asking keeps renewing the 30 s window; once it stops, the link drops the
    // meters subscription by itself.
    want_meters();
    Json stage = site_view().stage(r.q("station"));
    if (stage.is_null()) return r.send_json(Json{{"ok", false}, {"error", "no such station"}}, 404);
    stage["ok"] = true;
    r.send_json(stage);
  });
  routes.get("/site/settings", http::Access::host_or(403, "{}"),
             [](Request& r) { r.send_json(settings_public_json(current())); });
  routes.post("/site/settings", http::Access::host, [](Request& r) {
    Json change = Json::object();
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
    // so gets the 400 below.
    if (auto body = r.read_body(SETTINGS_BODY_MAX)) change = Json::parse(*body, nullptr, false);
    if (!change.is_object()) return r.send_json(Json{{"ok", false}, {"error", "a JSON object, please"}}, 400);
    SiteSettings s = apply_change(current(), change);
    // Checked before anything is saved or restarted, so a refused change leaves the running link
    // alone. With the link disabled the address may still be blank or half entered.
    if (s.enabled && !broker_address(s))
      return r.send_json(Json{{"ok", false}, {"error", "the broker address is not valid"}}, 400);
    // The password lives in this owner-only file and nowhere else.
    settings::save(SITE_FILE, settings_file_json(s), settings::FileMode::secret);
    {
      MutexLock hold(SETTINGS_MUTEX);
      SETTINGS = s;
    }
    // Comes after the save and the update in memory, so the new run and later requests see the
    // same settings.
    restart(s);
    r.send_json(Json{{"ok", true}, {"settings", settings_public_json(s)}});
  });
}

}  // namespace tess::site
