/*
 * Forwards questions about pairing and access to the functions that answer them; only
 * full_token_ok adds a step, taking the token from parameter k.
 */
#include "server/status_keys.h"

#include <nlohmann/json.hpp>

#include "server/access_control.h"
#include "server/pairing.h"

namespace tess::server::status_keys {

Json pair_pending() { return pair_pending_view(); }
Json paired_apps() { return server::paired_apps(); }
bool reader_ok(const Request& r) { return _reader_ok(r); }
bool full_token_ok(const Request& r) { return _token_ok(r.q("k")); }

}  // namespace tess::server::status_keys
