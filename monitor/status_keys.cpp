#include "monitor/status_keys.h"

#include <nlohmann/json.hpp>

namespace tess::monitor::status_keys {

Json linecheck_status(const Json&) {
  return Json{{"active", false}, {"ended", nullptr}, {"passed", Json::array()}};
}

bool native_alerts() { return true; }

}  // namespace tess::monitor::status_keys
