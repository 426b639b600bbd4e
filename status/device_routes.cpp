/*
 * Handles three device commands over HTTP: switching demo mode, purging offline devices and
 * identifying one. Each handler calls the backends and replies with JSON; toggle and purge also
 * signal a change through show::_changed.
 */
#include "status/device_routes.h"

#include <nlohmann/json.hpp>

#include "backends/live_set.h"
#include "core/debug_log.h"
#include "show/current_file.h"

namespace tess::status {
namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

void toggle(http::Request& r) {
  // Only the exact value "1" turns demo on; "yes" or a missing parameter turns it off.
  const bool on = r.q("demo") == "1";
  backends::set_demo(on);
  // Every dashboard takes the static keys again, but the show is not changed by this.
  show::_changed(false);
  r.send_json(Json{{"demo", on}});
}

void purge(http::Request& r) {
  int removed = 0;
  try {
    if (auto n = backends::current_client().purge_offline()) removed = *n;
  } catch (...) {
    dbg("devices purge");
    removed = 0;
  }
  show::_changed(false);
  r.send_json(Json{{"ok", 1}, {"removed", removed}});
}

void identify(http::Request& r) {
  const std::string key = r.q("key");
  bool ok = false;
  if (!key.empty()) {
    const auto colon = key.find(':');
    // Without a colon, find gives npos and substr takes the whole key, leaving ch unset.
    const std::string ip = key.substr(0, colon);
    std::optional<int> ch;
    if (colon != std::string::npos) {
      const std::string rest = key.substr(colon + 1);
      // At most eight digits reach stoi, which therefore cannot overflow an int. Any other suffix
      // leaves ch unset, and identify still runs.
      if (all_digits(rest) && rest.size() < 9) ch = std::stoi(rest);
    }
    try {
      ok = backends::current_client().identify(ip, ch);
    } catch (...) {
      dbg("identify");
      ok = false;
    }
  }
  r.send_json(Json{{"ok", ok ? 1 : 0}});
}

}  // namespace

void register_device_routes(http::RouteTable& routes) {
  routes.post("/toggle", http::Access::host, toggle);
  routes.post("/devices/purge", http::Access::host, purge);
  routes.post("/identify", http::Access::paired, identify);
}

}  // namespace tess::status
