#include "backends/status_keys.h"

#include <nlohmann/json.hpp>

#include "backends/device_identity.h"

namespace tess::backends::status_keys {

void identity_pass(Json& status) { identity::reconcile_identity(status); }

std::optional<std::string> device_uid(const std::string& ip, const Json& dev) { return identity::_device_uid(ip, dev); }

}  // namespace tess::backends::status_keys
