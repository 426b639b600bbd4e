#include "app/modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "core/debug_log.h"
#include "host/problem_report.h"
#include "tests/support/server_process.h"

namespace tess::app {
namespace {

// Every hook a module offers has a setter among the modules, and holds a value once the
// setters ran: a forgotten wiring fails here rather than in the field.
TEST(Modules, EveryOfferedHookIsSet) {
  http::RouteTable routes;
  const auto modules = compose(routes);
  connect(modules);
  EXPECT_EQ(unset_hooks(modules), std::vector<std::string>{});
  std::set<std::string> offered;
  for (const auto& m : modules)
    for (const auto& o : m.offered()) EXPECT_TRUE(offered.insert(o.name).second) << "offered twice: " << o.name;
  // Each diagnostics section is among them.
  for (const char* s : {"status", "backends", "demo", "show", "console", "line_check", "rf_analyzer", "audio"})
    EXPECT_TRUE(offered.count(std::string("host.diag.") + s)) << s;
}

// The check itself sees both faults: a name no module sets, and a set name whose hook stayed empty.
TEST(Modules, UnsetHooksAreNamed) {
  http::RouteTable routes;
  Hook<int()> filled, empty, orphan;
  std::vector<http::Module> modules;
  modules.emplace_back("low", routes);
  modules.back().offers("low.filled", &filled);
  modules.back().offers("low.empty", &empty);
  modules.back().offers("low.orphan", &orphan);
  modules.back().offers("low.plain");
  modules.emplace_back("high", routes);
  modules.back().sets("low.filled", [&] { filled.set([] { return 1; }); });
  modules.back().sets("low.empty", [] {});
  connect(modules);
  EXPECT_EQ(unset_hooks(modules), (std::vector<std::string>{"low.empty", "low.orphan", "low.plain"}));
}

// Boot restores the settings files in its fixed order, each loader registered by its module.
TEST(Modules, LoadersRunInBootOrder) {
  http::RouteTable routes;
  const auto loaders = boot_loaders(compose(routes));
  std::vector<std::string> names;
  for (const auto& l : loaders) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"load_thresholds", "boot load_host_label", "boot load_phone_net",
                                             "load_location", "boot load_update_pref", "load_backups", "load_plan",
                                             "load_scan", "boot load_chat", "boot load_view", "boot load_monitor_lock",
                                             "boot load_remote", "boot load_current_scene", "boot load_site"}));
  std::vector<http::Module> none;
  EXPECT_THROW(boot_loaders(none), std::logic_error);
}

// Each route names the module that registered it.
TEST(Modules, RoutesCarryTheirModule) {
  http::RouteTable routes;
  compose(routes);
  std::map<std::string, std::string> owner;
  for (const auto& r : routes.routes()) owner[r.method + " " + r.path] = r.module;
  EXPECT_EQ(owner["GET /status"], "status");
  EXPECT_EQ(owner["POST /console/config"], "console");
  EXPECT_EQ(owner["UPGRADE /audiows"], "audio");
  EXPECT_EQ(owner["GET /"], "http");
  for (const auto& r : routes.routes()) EXPECT_FALSE(r.module.empty()) << r.path;
}

// With the modules connected, a problem report carries the console and audio sections.
TEST(Modules, DiagnosticsCarryConsoleAndAudio) {
  tess::testing::TempDir dir;
  core::set_data_dir(dir.path);
  debug_log::start(dir.path);
  backends::set_demo(true);
  http::RouteTable routes;
  connect(compose(routes));
  const std::string d = host::diag_report();
  EXPECT_NE(d.find("\nremote recall off \u00b7 console follow off \u00b7 lockstep off \u00b7 console last {"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("\naudio: "), std::string::npos) << d;
  EXPECT_EQ(d.find("not available"), std::string::npos) << d;
  backends::set_demo(false);
  debug_log::reset();
}

}  // namespace
}  // namespace tess::app
