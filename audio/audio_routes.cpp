/*
 * Connects three paths to the audio code: listing the inputs, patching a card to an input, and the
 * upgrade to the listening stream. The list is answered from the cache without waiting for a
 * probe, and a patch is handed to the hub, which cleans and saves it.
 */
#include "audio/audio_routes.h"

#include <nlohmann/json.hpp>

#include "audio/audio_hub.h"
#include "core/show_change.h"

namespace tess::audio {

void register_audio_routes(http::RouteTable& routes) {
  routes.get("/audio/devices", http::Access::paired, [](http::Request& r) {
    const bool cached = !r.q("cached").empty();
    Json inputs = Json::array();
    const bool ok = _audio_available();
    // Without "cached" a rescan is started as well, but the list sent is still the earlier one;
    // "rescanning" tells the page to ask again.
    if (ok)
      for (const InputDevice& d : list_inputs(!cached)) inputs.push_back(to_json(d));
    // Answered from the last probe at once; "note" says why no inputs are listed.
    const CaptureState st = capture_state();
    r.send_json(Json{{"available", ok},
                     {"inputs", std::move(inputs)},
                     {"rescanning", ok && rescanning()},
                     {"note", st.note.empty() ? Json(nullptr) : Json(st.note)}});
  });

  routes.post("/audio/patch", http::Access::paired, [](http::Request& r) {
    AudioHub* hub = _audio_available() ? audio_hub() : nullptr;
    std::string key = r.q("key");
    if (key.size() > PATCH_KEY_MAX) key.resize(PATCH_KEY_MAX);
    if (!hub || key.empty()) return r.send_json(Json{{"ok", 0}});
    const auto& q = r.query();
    // A missing device stays nullopt, which removes the patch.
    std::optional<std::string> device;
    if (auto it = q.find("device"); it != q.end()) device = it->second;
    hub->set_patch(key, device, r.q("channel"), r.q("name"));
    _show_changed();
    r.send_json(Json{{"ok", 1}});
  });

  routes.upgrade("/audiows", http::Access::paired, [](http::Request& r) { _serve_ws(r); });
}

}  // namespace tess::audio
