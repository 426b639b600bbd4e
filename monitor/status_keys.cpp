/*
 * Passes two calls straight through to the line check and the notification settings, keeping no
 * state here.
 */
#include "monitor/status_keys.h"

#include <nlohmann/json.hpp>

#include "monitor/alert_notifier.h"
#include "monitor/line_check.h"

namespace tess::monitor::status_keys {

Json linecheck_status(const Json& devices) { return monitor::linecheck_status(devices); }

bool native_alerts() { return load_notify(); }

}  // namespace tess::monitor::status_keys
