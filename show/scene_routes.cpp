// Scene routes. The request gate has already applied the permission classes; what is decided
// here is the scene owner's say: with the console as owner, creating, recalling, deleting and
// renumbering scenes belong to the console.
#include "show/scene_routes.h"

#include <nlohmann/json.hpp>

#include "http/route_table.h"
#include "show/annotations.h"
#include "show/host_prefs.h"
#include "show/scenes.h"

namespace tess::show {
namespace {

using http::Request;

// Applies to the reorder route, the one route here that reads a body.
constexpr size_t REORDER_BODY_MAX = 200000;

// Asked anew on each request, so a change of owner takes effect without registering the routes
// again.
bool console_owns() {
  return scene_owner().owner == "console";
}

// The 403 and the owner member let a client tell a refusal from an operation that was tried and
// failed, which answers with ok 0 and the index.
void refuse(Request& r, const char* why) {
  r.send_json(Json{{"ok", 0}, {"owner", "console"}, {"error", why}}, 403);
}

// The argument is evaluated before the body runs, so the index sent back already includes the
// caller's change.
Json ok_with_index(bool ok) {
  return Json{{"ok", ok ? 1 : 0}, {"snapshots", list_snapshots()}};
}

// Anything but an object with an order array, including text that failed to parse, gives an empty
// list; renumber_snapshots() then numbers the scenes in index order.
std::vector<std::string> order_of(const Json& body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("order") || !body["order"].is_array()) return out;
  for (const Json& v : body["order"])
    out.push_back(cut_chars(v.is_string() ? v.get<std::string>() : v.dump(), SCENE_NAME_MAX));
  return out;
}

}  // namespace

void register_scene_routes(http::RouteTable& routes) {
  routes.get("/snapshots", http::Access::paired, [](Request& r) {
    const SceneOwner owner = scene_owner();
    r.send_json(Json{{"snapshots", list_snapshots()},
                     {"view", view_copy()},
                     {"current", current_scene()},
                     {"allow_remote", owner.allow_remote},
                     {"owner", owner.owner}});
  });

  routes.post("/snapshots/save", http::Access::paired, [](Request& r) {
    const std::string name = r.q("name");
    if (console_owns() && !list_snapshots().contains(_scene_name(name))) return refuse(r, "the console creates scenes");
    r.send_json(ok_with_index(save_snapshot(name)));
  });

  routes.post("/snapshots/update", http::Access::paired,
              [](Request& r) { r.send_json(ok_with_index(update_snapshot(r.q("name")))); });

  routes.post("/snapshots/load", http::Access::paired, [](Request& r) {
    if (console_owns()) return refuse(r, "recall from the console");
    const bool ok = load_snapshot(r.q("name"));
    r.send_json(Json{{"ok", ok ? 1 : 0}, {"view", view_copy()}});
  });

  routes.post("/snapshots/delete", http::Access::paired, [](Request& r) {
    if (console_owns()) return refuse(r, "the console owns the scene set");
    r.send_json(ok_with_index(delete_snapshot(r.q("name"))));
  });

  routes.post("/snapshots/rename", http::Access::paired,
              [](Request& r) { r.send_json(ok_with_index(rename_snapshot(r.q("name"), r.q("to")))); });

  routes.post("/snapshots/reorder", http::Access::paired, [](Request& r) {
    // The body is taken (or refused by size) first, so the connection stays in step.
    Json body;
    if (auto text = r.read_body(REORDER_BODY_MAX)) body = Json::parse(*text, nullptr, false);
    if (console_owns()) return refuse(r, "scene numbers follow the console");
    r.send_json(ok_with_index(renumber_snapshots(order_of(body))));
  });

  routes.post("/snapshots/archive", http::Access::paired, [](Request& r) {
    const int n = archive_snapshots();
    r.send_json(Json{{"ok", 1}, {"archived", n}, {"snapshots", list_snapshots()}});
  });
}

}  // namespace tess::show
