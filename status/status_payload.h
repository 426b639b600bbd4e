// The status object behind /status, the integration document behind /api/v1/state and the
// meter map behind /meters.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_text.h"

namespace tess::http {
class RouteTable;
}

namespace tess::status {

// The members that change only with the static revision.
inline constexpr const char* STATIC_KEYS[] = {"labels",  "colors",  "groups",   "consolech",   "iemlinks",    "photos",
                                              "backups", "patches", "location", "tv_occupied", "tv_available"};

// The status object of the key table (no loopback-only keys, no static shortcut).
// `loopback` picks the host's forms of `current_file` and `location`.
Json build_status(bool loopback);
// The same from a copy of the gear's table the caller already holds (several builds share one).
Json build_status(bool loopback, Json devices);
// build_status plus the loopback keys for the host, then the static shortcut for `rev`.
Json status_reply(Json built, bool loopback, const std::string& rev);
// The integration document from a built status object.
Json integration_state(const Json& built);
// A double quote, the first 16 lower-case hex digits of the SHA-1 of the bytes, a double quote.
std::string etag_of(const std::string& bytes);
// Online channels of the active backend: key → [audio, rf, dbm].
Json meters();
Json meters(const Json& devices);
// A backend's meter table as /meters sends it.
Json meter_keys(const Json& table);

// Whole hertz of a frequency text ("512.100 MHz"); 0 when it does not start with a number.
long long freq_hz(const Json& frequency);

void reset_last_seen_for_tests();
// How long one /status build may serve later polls (0: never); also empties the cache.
void set_status_cache_ms(int ms);
// How long one /meters serialisation may serve later polls (0: never); also empties it.
void set_meters_cache_ms(int ms);
// /meters serialisations made so far (for tests and benchmarks).
long long meter_builds();

// GET /status, /api/v1/state, /meters.
void register_status_routes(http::RouteTable& routes);

}  // namespace tess::status
