// The entry by which site/ (a festival site over an MQTT broker) plugs into the app.
#pragma once

#include "core/hook.h"
#include "core/json_text.h"
#include "http/module.h"

namespace tess::site {

void add_module(http::Module& m);

// The station's cards as the integration document has them; set by app/ (the status
// payload sits above this folder).
Hook<Json()>& cards_hook();
// A station started as a site view only: no gear, nothing published, the site shown.
void set_view_only(bool on);
bool view_only();

}  // namespace tess::site
