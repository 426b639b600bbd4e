// What the status payload takes from this folder: the line-check view and the notification
// preference.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::monitor::status_keys {

// The line-check view for this device map; with no check ever run: inactive, nothing passed.
Json linecheck_status(const Json& devices);
// OS notifications enabled (on until the user turns them off).
bool native_alerts();

}  // namespace tess::monitor::status_keys
