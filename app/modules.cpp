/*
 * Builds the program's modules from one table and turns what they recorded into working wiring.
 * compose() lets each entry add its routes, setters, hooks, loaders, status keys and show parts;
 * the other functions then read those records. connect() has to run before unset_hooks() can give
 * a meaningful answer, because a hook stays empty until its setter has run. The loaders are only
 * put in order here; the caller runs them.
 */
#include "app/modules.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "audio/module.h"
#include "backends/module.h"
#include "console/module.h"
#include "host/module.h"
#include "monitor/module.h"
#include "rf/module.h"
#include "show/module.h"
#include "site/module.h"
#include "spectrum/module.h"
#include "status/module.h"

namespace tess::app {

namespace {

// name is the owner recorded for the module, and add is the function that fills it in.
struct Entry {
  const char* name;
  void (*add)(http::Module&);
};

// Lowest folder first: a module's setters may rely on the modules below it being there.
constexpr Entry MODULES[] = {
    {"http", http::add_module},         {"backends", backends::add_module},
    {"host", host::add_module},         {"rf", rf::add_module},
    {"monitor", monitor::add_module},   {"show", show::add_module},
    {"spectrum", spectrum::add_module}, {"audio", audio::add_module},
    {"console", console::add_module},   {"site", site::add_module},
    {"status", status::add_module},     {"app", add_module},
};

// The order in which boot restores the settings files.
constexpr const char* BOOT_LOADERS[] = {
    "load_thresholds",
    "boot load_host_label",
    "boot load_phone_net",
    "load_location",
    "boot load_update_pref",
    "load_backups",
    "load_plan",
    "load_scan",
    "boot load_chat",
    "boot load_view",
    "boot load_monitor_lock",
    "boot load_remote",
    "boot load_current_scene",
    // Last: the site link publishes what the loaders before it restored.
    "boot load_site",
};

}  // namespace

std::vector<http::Module> compose(http::RouteTable& routes) {
  std::vector<http::Module> out;
  // Room for every entry up front means the vector never grows in the loop, so a Module reference
  // already handed to an add function is not invalidated.
  out.reserve(std::size(MODULES));
  for (const Entry& e : MODULES) {
    out.emplace_back(e.name, routes);
    e.add(out.back());
  }
  // Clears the current owner, so a route added later is not credited to the last module, "app".
  routes.set_module("");
  return out;
}

// Only the routes survive: the modules, with their setters and loaders, are dropped when the call
// ends.
void register_all_routes(http::RouteTable& routes) {
  compose(routes);
}

// Setters run in module order, lower folders first, and before the status keys and show parts are
// installed.
void connect(const std::vector<http::Module>& modules) {
  std::vector<http::Module::StatusKey> keys;
  for (const auto& m : modules) {
    for (const auto& s : m.setters()) s.fn();
    keys.insert(keys.end(), m.status_keys().begin(), m.status_keys().end());
  }
  http::set_added_status_keys(std::move(keys));
  install_show_parts(modules);
}

void install_show_parts(const std::vector<http::Module>& modules) {
  ShowPartList parts;
  for (const auto& m : modules) parts.insert(parts.end(), m.show_parts().begin(), m.show_parts().end());
  set_show_parts(std::move(parts));
}

// Names are collected from all modules first, so a setter may sit in a module before or after the
// one offering the hook. A hook offered without a pointer is checked by name alone.
std::vector<std::string> unset_hooks(const std::vector<http::Module>& modules) {
  std::set<std::string> set_names;
  for (const auto& m : modules)
    for (const auto& s : m.setters()) set_names.insert(s.name);
  std::vector<std::string> out;
  for (const auto& m : modules)
    for (const auto& o : m.offered())
      if (!set_names.count(o.name) || (o.hook && !o.hook->is_set())) out.push_back(o.name);
  return out;
}

// Each listed loader is taken out of the pool as it is placed, so what remains is the unlisted
// rest. A name listed twice would therefore throw unless two loaders carry it.
std::vector<http::Module::Named> boot_loaders(const std::vector<http::Module>& modules) {
  std::vector<http::Module::Named> all, out;
  for (const auto& m : modules) all.insert(all.end(), m.loaders().begin(), m.loaders().end());
  for (const char* name : BOOT_LOADERS) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& l) { return l.name == name; });
    if (it == all.end()) throw std::logic_error(std::string("no module loads ") + name);
    // Moved out before the erase, which invalidates the iterator.
    out.push_back(std::move(*it));
    all.erase(it);
  }
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

// Uses a table of its own, so listing the routes leaves the server's table alone and runs no
// setter or loader.
std::string route_listing() {
  http::RouteTable routes;
  compose(routes);
  return routes.listing();
}

}  // namespace tess::app
