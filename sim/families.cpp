/*
 * Ties each family text a scenario may use to the factory that builds its module; the registry
 * matches these names exactly, so changing one here makes scenarios that use the old text fail.
 */
#include "sim/families.h"

#include "sim/console/console_module.h"
#include "sim/sennheiser_3k/em3k_module.h"
#include "sim/sennheiser_g3/g3_module.h"
#include "sim/sennheiser_ssc/ssc_module.h"
#include "sim/shure/shure_module.h"

namespace tess::sim {

void add_families(Registry& registry) {
  registry.add("shure", shure::make_module);
  registry.add("console", console::make_module);
  registry.add("sennheiser_g3", sennheiser_g3::make_module);
  registry.add("sennheiser_3k", sennheiser_3k::make_module);
  registry.add("sennheiser_ssc", sennheiser_ssc::make_module);
}

}  // namespace tess::sim
