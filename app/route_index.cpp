// The one place that lists every route registration. Each module registers its own
// routes from its *_routes.cpp; add the call here when a module gains routes.
#include "app/route_index.h"

#include "backends/sennheiser_g3/g3_cal.h"
#include "backends/sennheiser_ssc/sennheiser_routes.h"
#include "audio/audio_routes.h"
#include "monitor/alarm_ack.h"
#include "monitor/monitor_routes.h"
#include "monitor/thresholds.h"
#include "rf/rf_routes.h"
#include "rf/plan_routes.h"
#include "http/pairing.h"
#include "status/device_routes.h"
#include "http/static_routes.h"
#include "status/status_payload.h"
#include "http/ui_channel.h"
#include "host/firewall_routes.h"
#include "show/annotation_routes.h"
#include "show/chat_routes.h"
#include "show/host_prefs_routes.h"
#include "show/show_routes.h"
#include "show/scene_routes.h"
#include "spectrum/spectrum_routes.h"
#include "host/net_routes.h"
#include "host/report_routes.h"
#include "console/console_routes.h"

namespace tess::app {

// Fills the caller's table by passing it to one registration function after another, in a fixed
// order and without conditions. The functions share nothing here but that table, and it is the
// only result. Nothing is caught: if one of them throws, the later ones don't run and the table
// keeps what was added before. There is no guard against a repeat either, so a second call with
// the same table runs every registration again; pass a fresh table for each full set.
void register_all_routes(http::RouteTable& routes) {
  // These three names carry no namespace; the compiler finds them through the type of the argument
  // or an enclosing namespace.
  register_static_routes(routes);
  register_pairing_routes(routes);
  register_ui_routes(routes);
  monitor::register_thresholds_routes(routes);
  monitor::register_monitor_routes(routes);
  monitor::register_ack_routes(routes);
  monitor::register_walk_routes(routes);
  show::register_annotation_routes(routes);
  show::register_host_prefs_routes(routes);
  show::register_show_routes(routes);
  show::register_scene_routes(routes);
  show::register_chat_routes(routes);
  status::register_status_routes(routes);
  status::register_device_routes(routes);
  rf::register_rf_routes(routes);
  rf::register_plan_routes(routes);
  spectrum::register_spectrum_routes(routes);
  host::register_net_routes(routes);
  host::register_report_routes(routes);
  host::register_firewall_routes(routes);
  console::register_console_routes(routes);
  backends::sennheiser_g3::register_g3_routes(routes);
  backends::sennheiser_ssc::register_sennheiser_routes(routes);
  audio::register_audio_routes(routes);
}

}  // namespace tess::app
