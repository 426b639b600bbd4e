/*
 * Wires console control into the app: it registers the routes, loads the stored settings at boot,
 * tells the scene store who owns scenes and supplies one line for diagnostics. The scene-owner and
 * diagnostics hooks read the settings at the time they are called, so a later change shows without
 * registering again.
 */
#include "console/module.h"

#include "console/console_routes.h"
#include "console/remote.h"
#include "host/problem_report.h"
#include "show/scenes.h"

namespace tess::console {

namespace {

std::string on_off(const Json& rec, const char* key) {
  return rec.value(key, false) ? "on" : "off";
}

// "remote recall on · console follow on (x32 10.0.0.5) · lockstep off · console last {…}"
std::string console_line() {
  const Json rec = remote();
  std::string follow = on_off(rec, "osc");
  if (rec.value("osc", false)) {
    const bool listen = rec.value("osc_mode", std::string("poll")) == "listen";
    // The port is taken as Json rather than as an int, so a stored value of another type still
    // prints.
    const std::string where = listen ? "listen :" + to_json_text(rec.value("osc_listen_port", Json(10023)))
                                     : rec.value("osc_addr", std::string());
    follow += " (" + effective_family(rec) + " " + where + ")";
  }
  return "remote recall " + on_off(rec, "allow") + " \u00b7 console follow " + follow + " \u00b7 lockstep " +
         on_off(rec, "osc_store") + " \u00b7 console last " + to_json_text(console_last());
}

}  // namespace

void add_module(http::Module& m) {
  register_console_routes(m.routes());
  m.loader("boot load_remote", [] { load_remote(); });
  m.sets("show.scene_owner", [] {
    show::set_scene_owner_source([] { return show::SceneOwner{scene_owner(), remote_allow()}; });
  });
  m.sets("host.diag.console", [] { host::diag_hooks().console.set(console_line); });
}

}  // namespace tess::console
