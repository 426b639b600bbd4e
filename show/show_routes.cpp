/*
 * Binds four host-class POST routes to functions that run a new, open or save operation and turn
 * its outcome into JSON. Open and save first settle on a path, and without one they reply before
 * touching the show. Success travels in the ok field as 1 or 0.
 */
#include "show/show_routes.h"

#include <nlohmann/json.hpp>

#include "host/file_dialog.h"
#include "show/current_file.h"
#include "show/show_file.h"

namespace tess::show {
namespace {

// Carries no error key, so a client can tell a dismissed dialog from a failure.
Json cancelled() {
  return Json{{"ok", 0}, {"cancelled", 1}};
}

// A false return and a std::exception both become ok 0 with a null path; other exception types
// pass through.
Json save_to(const std::string& path) {
  try {
    if (save_show_to(path)) return Json{{"ok", 1}, {"path", path}, {"error", ""}};
    return Json{{"ok", 0}, {"path", nullptr}, {"error", "could not write"}};
  } catch (const std::exception& e) {
    return Json{{"ok", 0}, {"path", nullptr}, {"error", e.what()}};
  }
}

}  // namespace

Json show_new_reply() {
  NewResult r = new_show_checked();
  if (r.ok) return Json{{"ok", 1}};
  return Json{{"ok", 0}, {"error", r.error}};
}

Json show_open_reply(bool autosave) {
  // The autosave branch always yields a path, so only the dialog can lead to the cancelled reply.
  const auto path = autosave ? std::optional<std::string>(autosave_path().string()) : host::native_file_dialog("open");
  if (!path) return cancelled();
  OpenResult r = open_show(*path, autosave);
  return Json{{"ok", r.ok ? 1 : 0},
              {"path", r.ok ? Json(*path) : Json(nullptr)},
              {"error", r.error},
              {"why", r.why},
              {"note", r.note}};
}

Json show_save_reply(bool save_as) {
  // Save As starts empty to force the dialog even when a current file exists.
  std::optional<std::string> path = save_as ? std::nullopt : current_file();
  if (!path) path = host::native_file_dialog("save");
  if (!path) return cancelled();
  return save_to(*path);
}

void register_show_routes(http::RouteTable& routes) {
  using http::Request;
  routes.post("/show/new", http::Access::host, [](Request& r) { r.send_json(show_new_reply()); });
  // autosave=1: the safety copy, without a dialog (the start-up prompt's recovery).
  routes.post("/show/open", http::Access::host,
              [](Request& r) { r.send_json(show_open_reply(r.q("autosave") == "1")); });
  routes.post("/show/save", http::Access::host, [](Request& r) { r.send_json(show_save_reply(false)); });
  routes.post("/show/saveas", http::Access::host, [](Request& r) { r.send_json(show_save_reply(true)); });
}

}  // namespace tess::show
