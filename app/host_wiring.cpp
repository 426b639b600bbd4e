#include "app/host_wiring.h"

#include <nlohmann/json.hpp>

#include "backends/live_set.h"
#include "backends/shure/shure_discovery.h"
#include "host/problem_report.h"
#include "monitor/line_check.h"
#include "platform/child_process.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "spectrum/drivers/vendor_lib.h"
#include "spectrum/rf_monitor.h"

namespace tess::app {

host::NetSources gear_net_sources(const std::filesystem::path& sys_net) {
  const backends::shure::NetEnv env = backends::shure::real_net_env();
  host::NetSources s = host::default_net_sources();
#if defined(__APPLE__)
  // The hardware-port list names each adapter the way System Settings does.
  s.listing = [] {
    auto text = [](const std::vector<std::string>& argv) {
      auto r = platform::run_child(argv, 3.0, true);
      return r && r->exit_code == 0 ? r->out : std::string();
    };
    const std::string ports = text({"networksetup", "-listallhardwareports"});
    const auto names = host::_hardware_port_names(ports);
    std::vector<host::ListedAddress> out;
    for (const auto& a : backends::shure::_parse_ifconfig(text({"ifconfig"}), backends::shure::_parse_hardware_ports(ports))) {
      auto it = names.find(a.name);
      out.push_back({a.ip, a.prefix, a.kind, a.name, it == names.end() ? std::string() : it->second});
    }
    return out;
  };
#else
  s.listing = [sys_net] {
    std::vector<host::ListedAddress> out;
    for (const auto& a : backends::shure::_list_ifaces(sys_net)) out.push_back({a.ip, a.prefix, a.kind, a.name, ""});
    return out;
  };
#endif
  s.host_name_addrs = env.host_name_addrs;
  s.route_source = env.route_source;
  s.device_ips = [] {
    std::vector<std::string> out;
    const Json status = backends::current_client().get_status();
    if (status.is_object())
      for (const auto& [ip, dev] : status.items()) out.push_back(ip);
    return out;
  };
  return s;
}

void connect_host() {
  host::set_net_sources(gear_net_sources());
  host::DiagHooks& d = host::diag_hooks();
  d.status.set([] { return backends::current_client().get_status(); });
  d.backends.set([] {
    Json list = Json::array();
    for (const Json& b : backends::backends_status()) list.push_back(b);
    return list;
  });
  d.demo.set([] { return backends::demo(); });
  d.show.set([] {
    Json s = show::show_summary();
    const Json scene = show::current_scene();
    s["active"] = scene.is_object() && scene.contains("name") ? scene["name"] : Json();
    return s;
  });
  d.line_check.set([] { return to_json_text(monitor::linecheck_view()); });
  d.rf_analyzer.set([] {
    std::string out;
    auto m = spectrum::current_rf();
    if (!m) out = "none";
    else out = (m->backend().empty() ? std::string("none") : m->backend()) + " \u00b7 " + m->status();
    const Json libs = spectrum::vendor_lib_diagnostics();
    for (const auto& [name, lib] : libs.items()) {
      if (!lib.is_object()) continue;
      const std::string path = lib.value("path", std::string());
      const std::string error = lib.value("error", std::string());
      if (path.empty() && error.empty()) continue;
      out += " \u00b7 " + (name == "harogic" ? std::string("harogic lib") : name + " lib") + " " +
             (path.empty() ? "-" : path) + (error.empty() ? "" : " " + error);
    }
    return out;
  });
  // The console follower and the audio devices set their hooks when those modules land.
}

}  // namespace tess::app
