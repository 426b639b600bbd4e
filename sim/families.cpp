#include "sim/families.h"

#include "sim/console/console_module.h"
#include "sim/shure/shure_module.h"

namespace tess::sim {

void add_families(Registry& registry) {
  registry.add("shure", shure::make_module);
  registry.add("console", console::make_module);
}

}  // namespace tess::sim
