// What the status payload takes from device identity while it is not built on this branch.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::backends::status_keys {

// Re-keys devices whose address changed; with no identity store nothing moves.
void identity_pass(Json& status);
// The device's stable identifier ("cid:…", "sn:…", "mac:…", "did:…"), when it has one.
std::optional<std::string> device_uid(const std::string& ip, const Json& dev);

}  // namespace tess::backends::status_keys
