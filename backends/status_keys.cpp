#include "backends/status_keys.h"

#include <nlohmann/json.hpp>

namespace tess::backends::status_keys {

void identity_pass(Json&) {}
std::optional<std::string> device_uid(const std::string&, const Json&) { return std::nullopt; }

}  // namespace tess::backends::status_keys
