// How the host folder meets the gear backends beside it: the adapter enumeration and the
// known devices (app/'s own module entry sets them, see app/modules.h).
#pragma once

#include <filesystem>

#include "host/network_addresses.h"

namespace tess::app {

// The gear backends' adapter enumeration (kinds from sys_net), route source and host name,
// and the active backend's device addresses.
host::NetSources gear_net_sources(const std::filesystem::path& sys_net = "/sys/class/net");

}  // namespace tess::app
