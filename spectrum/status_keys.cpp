#include "spectrum/status_keys.h"

namespace tess::spectrum::status_keys {

std::optional<Reading> take_reading(const std::vector<long long>&, bool, const std::string&) { return std::nullopt; }
std::string rf_net() { return ""; }

}  // namespace tess::spectrum::status_keys
