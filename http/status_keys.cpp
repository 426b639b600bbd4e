/*
 * Forwards each call unchanged to pairing or access control, so callers need neither of those
 * headers.
 */
#include "http/status_keys.h"

#include <nlohmann/json.hpp>

#include "http/access_control.h"
#include "http/pairing.h"

namespace tess::http::status_keys {

Json pair_pending() { return pair_pending_view(); }
// The qualifier matters: a bare paired_apps() would find this same function and recurse without
// end.
Json paired_apps() { return http::paired_apps(); }
bool reader_ok(const Request& r) { return _reader_ok(r); }
bool paired(const Request& r) { return _paired(r); }

}  // namespace tess::http::status_keys
