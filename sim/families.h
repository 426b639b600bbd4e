// Every protocol family the simulator knows, by its scenario name.
#pragma once

#include "sim/module.h"

namespace tess::sim {

void add_families(Registry& registry);

}  // namespace tess::sim
