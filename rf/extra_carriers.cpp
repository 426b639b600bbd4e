/*
 * Asks an optional provider for carriers that stay fixed, picks the one nearest to a frequency,
 * and adds its owner to the reason of channels moved for spacing.
 */
#include "rf/extra_carriers.h"

#include <cstdio>
#include <cstdlib>

#include "core/debug_log.h"

namespace tess::rf {

Hook<std::vector<ExtraCarrier>()>& extra_carriers_hook() {
  static Hook<std::vector<ExtraCarrier>()> hook;
  return hook;
}

std::vector<ExtraCarrier> extra_carriers() {
  auto fn = extra_carriers_hook().get();
  if (!fn) return {};
  try {
    return fn();
  } catch (...) {
    dbg("extra carriers");
    return {};
  }
}

const ExtraCarrier* blocking_carrier(const std::vector<ExtraCarrier>& carriers, Hz hz, Hz spacing) {
  const ExtraCarrier* best = nullptr;
  for (const auto& c : carriers) {
    const Hz d = std::llabs(c.hz - hz);
    // Both comparisons are strict: a carrier exactly spacing away does not block, and of two
    // equally near ones the first in the list stays.
    if (d < spacing && (!best || d < std::llabs(best->hz - hz))) best = &c;
  }
  // Points into the caller's vector, so it holds only while that vector lives unchanged.
  return best;
}

std::string carrier_owner_text(const ExtraCarrier& c) {
  char mhz[32];
  std::snprintf(mhz, sizeof mhz, "%.3f MHz", static_cast<double>(c.hz) / 1e6);
  return c.owner + "'s " + (c.name.empty() ? std::string("carrier") : c.name) + " at " + mhz;
}

void name_carrier_owners(WholePlan& plan, const std::vector<ExtraCarrier>& carriers, Hz spacing) {
  if (carriers.empty()) return;
  for (PlannedChannel& c : plan.channels) {
    // A zero current_hz means there is no old frequency to measure from.
    if (c.action != PlanAction::retune || c.rule != RULE_SPACING || c.current_hz == 0) continue;
    if (const ExtraCarrier* b = blocking_carrier(carriers, c.current_hz, spacing))
      c.why += " (" + carrier_owner_text(*b) + ")";
  }
}

}  // namespace tess::rf
