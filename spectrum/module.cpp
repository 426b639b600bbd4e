/*
 * Connects the spectrum code to the rest of the app. add_module registers the routes at once and
 * hands the module named setters that install callbacks for scan levels, scan context and
 * diagnostics. The callbacks look up the current monitor or location when called, so they follow
 * later changes.
 */
#include "spectrum/module.h"

#include "host/problem_report.h"
#include "rf/freq_plan.h"
#include "rf/location.h"
#include "rf/rf_routes.h"
#include "rf/tv_lookup.h"
#include "spectrum/drivers/vendor_lib.h"
#include "spectrum/rf_monitor.h"
#include "spectrum/spectrum_routes.h"

namespace tess::spectrum {

namespace {

std::string analyzer_line() {
  std::string out;
  auto m = current_rf();
  if (!m)
    out = "none";
  else
    out = (m->backend().empty() ? std::string("none") : m->backend()) + " \u00b7 " + m->status();
  const Json libs = vendor_lib_diagnostics();
  for (const auto& [name, lib] : libs.items()) {
    if (!lib.is_object()) continue;
    const std::string path = lib.value("path", std::string());
    const std::string error = lib.value("error", std::string());
    // A library with neither path nor error is left out. A failed one shows "-" for its path
    // followed by the error.
    if (path.empty() && error.empty()) continue;
    out += " \u00b7 " + (name == "harogic" ? std::string("harogic lib") : name + " lib") + " " +
           (path.empty() ? "-" : path) + (error.empty() ? "" : " " + error);
  }
  return out;
}

}  // namespace

void add_module(http::Module& m) {
  register_spectrum_routes(m.routes());
  m.offers("spectrum.scan_context");
  m.sets("rf.scan_provider", [] {
    rf::set_scan_provider([]() -> rf::ScanFn {
      auto mon = current_rf();
      // With no analyzer present the provider yields a null function instead of one without
      // levels. The returned function looks the monitor up again on each call, so it holds no
      // reference to it.
      if (!mon || !mon->present()) return nullptr;
      return [](rf::Hz hz) { return rf_level_at(static_cast<double>(hz)); };
    });
  });
  m.sets("spectrum.scan_context", [] {
    set_scan_context([] {
      Json tv = Json::array();
      for (int ch : rf::occupied_tv_channels()) {
        const rf::Range edges = rf::uhf_channel_edges_hz(ch);
        tv.push_back(Json{{"ch", ch}, {"lo", edges.lo}, {"hi", edges.hi}});
      }
      const bool located = rf::location_lat().has_value() || !rf::location_zip().empty();
      return Json{{"tv", std::move(tv)}, {"tv_available", rf::available()}, {"location_set", located}};
    });
  });
  m.sets("host.diag.rf_analyzer", [] { host::diag_hooks().rf_analyzer.set(analyzer_line); });
}

}  // namespace tess::spectrum
