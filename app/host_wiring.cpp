/*
 * Supplies the adapter listing, host name addresses, route source and device addresses that the
 * host folder works with, and connects several other folders through hooks. add_module only
 * records named setters on the module; nothing is wired until connect() in app/modules.cpp runs
 * them. Most setters install a closure rather than a value, so status, backends, demo flag and
 * cards are read afresh whenever the hook is called.
 */
#include "app/host_wiring.h"

#include <nlohmann/json.hpp>

#include "app/modules.h"
#include "audio/audio_hub.h"
#include "backends/device_identity.h"
#include "backends/live_set.h"
#include "backends/shure/shure_discovery.h"
#include "host/problem_report.h"
#include "platform/child_process.h"
#include "show/show_file.h"
#include "site/module.h"
#include "status/status_payload.h"

namespace tess::app {

// Starts from the default sources and replaces four members, so whatever else NetSources holds
// keeps its default.
host::NetSources gear_net_sources(const std::filesystem::path& sys_net) {
  const backends::shure::NetEnv env = backends::shure::real_net_env();
  host::NetSources s = host::default_net_sources();
#if defined(__APPLE__)
  // The hardware-port list names each adapter the way System Settings does.
  s.listing = [] {
    // A child that can't be run or exits with a code other than 0 counts as empty output, so the
    // parsers below see no text instead of an error.
    auto text = [](const std::vector<std::string>& argv) {
      auto r = platform::run_child(argv, 3.0, true);
      return r && r->exit_code == 0 ? r->out : std::string();
    };
    // Fetched once and parsed twice: for the display names and for the adapter kinds.
    const std::string ports = text({"networksetup", "-listallhardwareports"});
    const auto names = host::_hardware_port_names(ports);
    std::vector<host::ListedAddress> out;
    for (const auto& a :
         backends::shure::_parse_ifconfig(text({"ifconfig"}), backends::shure::_parse_hardware_ports(ports))) {
      // An adapter without a hardware port is still listed, with an empty display name.
      auto it = names.find(a.name);
      out.push_back({a.ip, a.prefix, a.kind, a.name, it == names.end() ? std::string() : it->second});
    }
    return out;
  };
#else
  // sys_net is captured by value because the closure outlives this call and its argument.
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
    // Kept in a local because items() refers to the object it walks. A status that is not an
    // object yields no addresses.
    const Json status = backends::current_client().get_status();
    if (status.is_object())
      for (const auto& [ip, dev] : status.items()) out.push_back(ip);
    return out;
  };
  return s;
}

void add_module(http::Module& m) {
  m.sets("host.net_sources", [] { host::set_net_sources(gear_net_sources()); });
  m.sets("backends.host_addresses",
         [] { backends::identity::set_host_addresses_source([] { return host::lan_ips(); }); });
  m.sets("host.diag.status",
         [] { host::diag_hooks().status.set([] { return backends::current_client().get_status(); }); });
  m.sets("host.diag.backends", [] {
    host::diag_hooks().backends.set([] {
      // Starting from an explicit array makes zero backends come out as [] and not null.
      Json list = Json::array();
      for (const Json& b : backends::backends_status()) list.push_back(b);
      return list;
    });
  });
  m.sets("host.diag.demo", [] { host::diag_hooks().demo.set([] { return backends::demo(); }); });
  // The site sees this station's cards as the integration document has them.
  m.sets("site.cards", [] {
    site::cards_hook().set([] { return status::integration_state(status::build_status(false))["cards"]; });
  });
  // A show that was opened or started anew wrote "dante.json" itself.
  m.sets("show.patches_reload", [] {
    show::set_patches_reload_hook([] {
      // The hub pointer is tested too, since audio can be available while there is no hub.
      if (audio::_audio_available())
        if (audio::AudioHub* hub = audio::audio_hub()) hub->_load();
    });
  });
}

}  // namespace tess::app
