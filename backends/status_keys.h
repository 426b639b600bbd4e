// What the status payload takes from device identity.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::backends::status_keys {

// Re-keys devices whose address changed (the identity pass).
void identity_pass(Json& status);
// Live mode before any receiver: the adapters discovery asks on, [{"name", "ip"}]; an empty
// array when nothing is listed.
Json searching();
// The device's stable identifier ("cid:…", "sn:…", "mac:…", "did:…"), when it has one.
std::optional<std::string> device_uid(const std::string& ip, const Json& dev);

}  // namespace tess::backends::status_keys
