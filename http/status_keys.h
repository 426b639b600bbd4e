// What the status payload and the label route take from access control and pairing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"
#include "http/request.h"

namespace tess::http::status_keys {

// The open pairing request as the host screen shows it, or null.
Json pair_pending();
// One {"id", "name", "ip", "scopes"} per paired integration, in stored order.
Json paired_apps();
// Reader access (the host, a holder of the pairing token or a paired integration).
bool reader_ok(const Request& r);
// The host itself or a holder of the pairing token (never an app, nor a page that borrows
// the host's address).
bool paired(const Request& r);

}  // namespace tess::http::status_keys
