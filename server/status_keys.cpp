#include "server/status_keys.h"

#include <nlohmann/json.hpp>

namespace tess::server::status_keys {

Json pair_pending() { return nullptr; }
Json paired_apps() { return Json::array(); }
bool reader_ok(const Request&) { return true; }
bool full_token_ok(const Request&) { return false; }

}  // namespace tess::server::status_keys
