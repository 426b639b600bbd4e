// The saved G3 calibration ("g3_cal.json") and the route that sets it.
#pragma once

#include <optional>

#include "core/json_text.h"

namespace tess::http {
class RouteTable;
}

namespace tess::backends::sennheiser_g3 {

struct SavedCal {
  std::optional<double> rf_max, af_max;  // nullopt: not set
};
// The file's points; a missing, unreadable or zero value is not set.
SavedCal load_g3_cal();
// Writes the file (straight to the target, under the store lock).
void save_g3_cal(std::optional<double> rf_max, std::optional<double> af_max);
// Hands the saved points to set_cal; called once when the live backends are built.
void apply_g3_cal();

// {"rf_max", "af_max"} as JSON, null for a point not set.
Json cal_json(std::optional<double> rf_max, std::optional<double> af_max);

// POST /g3/calibrate.
void register_g3_routes(http::RouteTable& routes);

}  // namespace tess::backends::sennheiser_g3
