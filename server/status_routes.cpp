/*
 * Serves status, integration state and meters as JSON over GET. Each handler asks reader_ok first,
 * so a refused caller gets 403 before anything is built.
 */
#include <nlohmann/json.hpp>

#include "server/route_table.h"
#include "server/status_keys.h"
#include "server/status_payload.h"

namespace tess::status {

void register_status_routes(server::RouteTable& routes) {
  routes.get("/status", [](server::Request& r) {
    if (!server::status_keys::reader_ok(r)) return r.status(403);
    const bool loopback = r.is_loopback();
    r.send(to_json_text(status_reply(build_status(loopback), loopback, r.q("rev"))));
  });
  routes.get("/api/v1/state", [](server::Request& r) {
    if (!server::status_keys::reader_ok(r)) return r.status(403);
    // Serialised once: the tag is the digest of exactly the bytes sent.
    const std::string body = to_json_text(integration_state(build_status(r.is_loopback())));
    const std::string tag = etag_of(body);
    // A client that returns the tag of its last reply gets 304 without a body while the text is
    // unchanged. The state is still built each time, since the tag comes from it.
    if (r.header("If-None-Match") == tag) return r.status(304, {{"ETag", tag}});
    r.send(body, "application/json", 200, {{"ETag", tag}});
  });
  routes.get("/meters", [](server::Request& r) {
    if (!server::status_keys::reader_ok(r)) return r.status(403);
    r.send(to_json_text(meters()));
  });
}

}  // namespace tess::status
