// Carriers this station does not own but must keep clear of (other stages of a site). A
// higher folder provides them; the planner and the suggestions take them as fixed, and a
// channel they push off its frequency names their owner as the reason.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/hook.h"
#include "rf/freq_plan.h"
#include "rf/show_planner.h"

namespace tess::rf {

struct ExtraCarrier {
  Hz hz = 0;
  std::string owner;  // who transmits there ("Stage B")
  std::string name;   // the owner's name for the channel
};

Hook<std::vector<ExtraCarrier>()>& extra_carriers_hook();
// The provider's carriers; none when no provider is set or it fails.
std::vector<ExtraCarrier> extra_carriers();
// The nearest extra carrier within spacing of hz, or null.
const ExtraCarrier* blocking_carrier(const std::vector<ExtraCarrier>& carriers, Hz hz, Hz spacing);
// "Stage B's Vox at 512.100 MHz".
std::string carrier_owner_text(const ExtraCarrier& c);
// A channel moved off its frequency for being too close to an extra carrier says whose.
void name_carrier_owners(WholePlan& plan, const std::vector<ExtraCarrier>& carriers, Hz spacing);

}  // namespace tess::rf
