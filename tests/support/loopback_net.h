// A host whose only own address is 127.0.0.1: a backend built with it has no network to
// sweep and no interface to join a multicast group on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backends/host_net.h"

namespace tess::testing {

inline backends::NetEnv loopback_net(std::optional<std::string> route = std::nullopt) {
  backends::NetEnv env;
  env.local_ifaces = [] { return std::vector<backends::Adapter>{}; };
  env.host_name_addrs = [] { return std::vector<std::string>{}; };
  env.route_source = [route](const std::string&, int) { return route; };
  env.env = [](const char*) { return std::optional<std::string>{}; };
  return env;
}

}  // namespace tess::testing
