/*
 * Connects the show code to the rest of the program. It registers the routes, the boot loaders and
 * the show-file parts, and then fills hooks owned by other modules with small functions that call
 * back into this one. Data is fetched when a hook runs and not when it is set, so the other
 * modules get current labels, names and summaries without holding a copy.
 */
#include "show/module.h"

#include "backends/device_identity.h"
#include "core/show_change.h"
#include "host/file_dialog.h"
#include "host/problem_report.h"
#include "http/pairing.h"
#include "monitor/alert_notifier.h"
#include "rf/plan_routes.h"
#include "show/annotation_routes.h"
#include "show/annotations.h"
#include "show/chat.h"
#include "show/chat_routes.h"
#include "show/current_file.h"
#include "show/host_prefs.h"
#include "show/host_prefs_routes.h"
#include "show/key_moves.h"
#include "show/monitor_lock.h"
#include "show/scene_routes.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "show/show_routes.h"

namespace tess::show {

void add_module(http::Module& m) {
  register_annotation_routes(m.routes());
  register_host_prefs_routes(m.routes());
  register_show_routes(m.routes());
  register_scene_routes(m.routes());
  register_chat_routes(m.routes());

  m.loader("boot load_host_label", [] { load_host_label(); });
  m.loader("boot load_update_pref", [] { load_update_pref(); });
  m.loader("boot load_chat", [] { load_chat(); });
  m.loader("boot load_view", [] { load_view(); });
  m.loader("boot load_monitor_lock", [] { load_monitor_lock(); });
  m.loader("boot load_current_scene", [] { load_current_scene(); });

  for (ShowPart& part : show_file_parts()) m.show_part(std::move(part));

  m.offers("show.scene_owner");
  m.offers("show.patches_reload");
  m.offers("show.summary");
  m.offers("core.show_change");

  // A unit that changed address takes its show data along (the identity pass in backends/).
  m.sets("backends.key_movers", [] {
    // Annotations and scenes are separate movers, and both need the same batch: with one of them
    // gone, scenes and annotations would disagree about a unit's key after an address change.
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& k) { move_annotation_keys(k); });
    backends::identity::add_key_mover([](const backends::identity::KeyMoves& k) { move_scene_keys(k); });
  });
  m.sets("monitor.label_source", [] {
    // Loads the labels on every call, so an edited label shows without further notice. An unknown
    // key or a value that is not text gives an empty string. The local copy has to live until the
    // text is taken out, because the iterator points into it.
    monitor::set_label_source([](const std::string& key) {
      const Json labels = load_labels();
      auto it = labels.find(key);
      return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
    });
  });
  m.sets("rf.plan_labels", [] {
    // Follows the same rule as the monitor's label source, so both show one label for a channel.
    rf::set_plan_label_source([](const std::string& key) {
      const Json labels = load_labels();
      auto it = labels.find(key);
      return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
    });
  });
  m.sets("core.show_change", [] { set_show_change_hook([] { _changed(); }); });
  // Feeds the startup prompt. While no source is set, the prompt is decided from the files on disk
  // instead.
  m.sets("show.summary", [] { set_show_summary([] { return show_summary(); }); });
  m.sets("http.host_label", [] { http::set_host_label_source([] { return host_label(); }); });
  m.sets("host.current_show", [] { host::set_current_show_source([] { return current_file(); }); });
  m.sets("host.diag.show", [] {
    host::diag_hooks().show.set([] {
      Json s = show_summary();
      const Json scene = current_scene();
      // The contains check must come first, because indexing a const object with an absent key is
      // undefined. Without a named scene, "active" is null, so the member is there either way.
      s["active"] = scene.is_object() && scene.contains("name") ? scene["name"] : Json();
      return s;
    });
  });
}

}  // namespace tess::show
