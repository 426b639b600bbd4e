// How the host folder meets the modules above it: the adapter enumeration and known devices
// of the gear backends, and the facts the diagnostics gather.
#pragma once

#include <filesystem>

#include "host/network_addresses.h"

namespace tess::app {

// The gear backends' adapter enumeration (kinds from sys_net), route source and host name,
// and the active backend's device addresses.
host::NetSources gear_net_sources(const std::filesystem::path& sys_net = "/sys/class/net");
// Sets the net sources and every diagnostics hook whose module exists on this build.
void connect_host();

}  // namespace tess::app
