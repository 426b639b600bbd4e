// Routes of the host preferences. POST permission classes are enforced by the request gate;
// the "host itself only" GET answers are decided here because they differ per caller.
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/data_folder.h"
#include "http/access_control.h"
#include "http/route_table.h"
#include "show/host_prefs.h"
#include "show/monitor_lock.h"

namespace tess::show {

namespace {
constexpr size_t VIEW_BODY_MAX = 200000;
}

// Handlers keep no state of their own: they turn query text into calls on the preference and
// monitor lock functions and answer with JSON.
void register_host_prefs_routes(http::RouteTable& routes) {
  using http::Request;

  routes.get("/host/label", [](Request& r) {
    // Another caller gets an empty object here, whereas /update/check answers 403.
    if (!http::_host(r)) return r.send_json(Json::object());
    r.send_json(Json{{"name", stored_host_name()}, {"default", computer_host_name()}});
  });

  routes.post("/host/label", [](Request& r) {
    std::string typed = r.q("name");
    switch (label_phrase(typed)) {
      case LabelPhrase::pick_accent:
        return r.send_json(Json{{"ok", 1}, {"q", 1}, {"pick", 1}});
      case LabelPhrase::clear_accent:
        // nullopt keeps the stored name, while the empty string is a real value that clears the
        // accent.
        save_host_label(std::nullopt, std::string());
        return r.send_json(Json{{"ok", 1}, {"q", 1}, {"pick", 0}});
      case LabelPhrase::name:
        break;
    }
    save_host_label(typed, std::nullopt);
    // Answers with host_label() instead of the typed text, so the caller sees the trimmed and cut
    // name, or the fallback when none is stored.
    r.send_json(Json{{"ok", 1}, {"name", host_label()}});
  });

  routes.post("/host/accent", [](Request& r) {
    std::string c = r.q("c");
    std::string ok = _accent_ok(c);
    // An empty value is a request to clear and goes on to the save. Text that fails the check,
    // such as "#abc", is refused before anything is stored.
    if (!c.empty() && ok.empty()) return r.send_json(Json{{"ok", 0}}, 400);
    save_host_label(std::nullopt, ok);
    r.send_json(Json{{"ok", 1}});
  });

  routes.get("/update/check", [](Request& r) {
    if (!http::_host(r)) return r.send_json(Json::object(), 403);
    r.send_json(Json{{"pref", update_pref()}, {"current", VERSION}});
  });

  routes.post("/update/pref", [](Request& r) {
    bool on = r.q("on") == "1";
    save_update_pref(on);
    r.send_json(Json{{"ok", 1}, {"on", on}});
  });

  routes.get("/startup", [](Request& r) {
    if (!http::_host(r)) return r.send_json(Json{{"pending", false}});
    // Any non-empty consume value counts, even "0". Other callers have returned above, so they
    // cannot use up the prompt.
    r.send_json(_startup_payload(!r.q("consume").empty()));
  });

  routes.post("/startup/prompt", [](Request& r) {
    // Another caller changes nothing but still gets the current setting in the reply.
    if (http::_host(r)) save_startup(r.q("on") == "1");
    r.send_json(Json{{"ok", true}, {"enabled", load_startup()}});
  });

  // on "1" switches the lock on, with an optional PIN; anything else switches it off. While a
  // PIN is set, both need it.
  routes.post("/monitor/lock", [](Request& r) {
    const bool on = r.q("on") == "1";
    switch (set_monitor_lock(on, r.q("pin"))) {
      case LockResult::bad_pin_format:
        return r.send_json(Json{{"ok", 0}, {"error", "The PIN must be 4 to 8 digits"}}, 400);
      case LockResult::wrong_pin:
        return r.send_json(Json{{"ok", 0}, {"error", "Wrong PIN"}}, 403);
      case LockResult::too_soon:
        // The wait is rounded up so that the stated time is long enough: 12.2 s left reads "13 s",
        // where truncation would say 12.
        return r.send_json(Json{{"ok", 0},
                                {"error", "Too many wrong PINs: try again in " +
                                              std::to_string(static_cast<int>(std::ceil(monitor_pin_wait()))) + " s"}},
                           429);
      case LockResult::ok:
        break;
    }
    Json out = monitor_lock_status();
    out["ok"] = 1;
    r.send_json(out);
  });

  routes.post("/view", [](Request& r) {
    Json patch = Json::object();
    if (auto body = r.read_body(VIEW_BODY_MAX)) {
      // The false argument turns a parse error into a discarded value instead of an exception.
      // Like an absent body, it ends as an empty patch, which leaves the view unchanged.
      patch = Json::parse(*body, nullptr, false);
      if (patch.is_discarded()) patch = Json::object();
    }
    r.send_json(Json{{"view", update_view(patch)}});
  });
}

}  // namespace tess::show
