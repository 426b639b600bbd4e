// The console family of the gear simulator: every desk of the scenario served from one
// "sim-console" thread with poll(). Each desk listens on its own address (IP_FREEBIND, so
// the address may appear later); one socket per UDP port on all addresses takes the
// discovery broadcasts and every desk of that port answers from its own address.
#pragma once

#include <memory>

#include "sim/module.h"

namespace tess::sim::console {

std::unique_ptr<Module> make_module(const RunOptions& opts);

}  // namespace tess::sim::console
