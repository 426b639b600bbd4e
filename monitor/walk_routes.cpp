/*
 * Maps the /walk paths to recorder calls. Handlers take their values from the query, or for a
 * marker also from the body, and pass the recorder's code and JSON straight on, so the rules about
 * what may be recorded, marked or deleted stay in the recorder. Deleting and attaching are
 * registered for the host, the rest for paired devices.
 */
#include <nlohmann/json.hpp>
#include <sstream>

#include "http/request.h"
#include "http/route_table.h"
#include "monitor/monitor_routes.h"
#include "monitor/walk_recorder.h"

namespace tess::monitor {
namespace {

// A marker is a short phrase; anything near this size is refused before it is read.
constexpr size_t MARKER_BODY_MAX = 16 * 1024;

void answer(http::Request& r, const WalkAnswer& a) {
  r.send_json(a.body, a.code);
}

// Empty text gives an empty list, and "a,,b" keeps an empty middle key; the recorder judges the
// keys.
std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string k; std::getline(in, k, ',');) out.push_back(k);
  return out;
}

// The name shown on markers: a loopback request is "host" whatever its `from` says.
std::string caller(const http::Request& r) {
  if (r.is_loopback()) return "host";
  const std::string from = r.q("from");
  return from.empty() ? "phone" : from;
}

}  // namespace

void register_walk_routes(http::RouteTable& routes) {
  routes.get("/walk", http::Access::paired, [](http::Request& r) {
    r.send_json(Json{{"state", walk_state()}, {"recordings", walk_list()}});
  });
  routes.get("/walk/data", http::Access::paired, [](http::Request& r) {
    // The recording is already JSON text, so it is sent without building a Json first.
    if (auto rec = walk_read_text(r.q("id")))
      r.send(*rec);
    else
      r.send_json(Json{{"ok", 0}, {"error", "No such recording."}}, 404);
  });
  routes.get("/walk/csv", http::Access::paired, [](http::Request& r) {
    const std::string id = r.q("id");
    if (auto csv = walk_csv(id))
      r.send(*csv, "text/csv; charset=utf-8", 200,
             {{"Content-Disposition", "attachment; filename=\"Tessarine-" + id + ".csv\""}});
    else
      r.send_json(Json{{"ok", 0}, {"error", "No such recording."}}, 404);
  });
  routes.post("/walk/start", http::Access::paired,
              [](http::Request& r) { answer(r, walk_start(split_keys(r.q("keys")), caller(r))); });
  routes.post("/walk/stop", http::Access::paired, [](http::Request& r) { answer(r, walk_stop()); });
  routes.post("/walk/marker", http::Access::paired, [](http::Request& r) {
    std::string text = r.q("text");
    // The query wins; the body is read only when the query has no text.
    if (text.empty() && r.content_length() > 0) {
      // This limit only bounds the read. A body within it can still exceed WALK_MARKER_MAX, and
      // the recorder then shortens it.
      auto body = r.read_body(MARKER_BODY_MAX);
      if (!body) {
        r.send_json(Json{{"ok", 0}, {"error", "The marker is too long."}}, 413);
        return;
      }
      text = *body;
    }
    answer(r, walk_marker(text, caller(r)));
  });
  routes.post("/walk/delete", http::Access::host, [](http::Request& r) { answer(r, walk_delete(r.q("id"))); });
  routes.post("/walk/attach", http::Access::host,
              [](http::Request& r) { answer(r, walk_attach(r.q("id"), r.q("on") == "1")); });
}

}  // namespace tess::monitor
