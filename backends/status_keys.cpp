/*
 * Thin access to device identity for the status payload, plus the list of adapters whose address
 * discovery would use. If listing them fails, the error is logged and the entries gathered so far
 * are returned.
 */
#include "backends/status_keys.h"

#include <nlohmann/json.hpp>

#include "backends/device_identity.h"
#include "backends/host_net.h"
#include "core/debug_log.h"

namespace tess::backends::status_keys {

void identity_pass(Json& status) { identity::reconcile_identity(status); }

Json searching() {
  Json out = Json::array();
  try {
    NetEnv env;
    env.local_ifaces = [] { return _local_ifaces(); };
    const std::vector<Adapter> adapters = _local_ifaces();
    for (const std::string& ip : discovery_addrs(env))
      for (const Adapter& a : adapters)
        if (a.ip == ip) {
          out.push_back(Json{{"name", a.name}, {"ip", ip}});
          // One entry per address: the first adapter that has it gives the name.
          break;
        }
  } catch (...) {
    dbg("searching adapters");
  }
  return out;
}

std::optional<std::string> device_uid(const std::string& ip, const Json& dev) { return identity::_device_uid(ip, dev); }

}  // namespace tess::backends::status_keys
