/*
 * Forwards each status field to the show part that holds it and caches nothing here.
 */
#include "show/status_keys.h"

#include <nlohmann/json.hpp>

#include "backends/live_set.h"
#include "show/chat.h"
#include "show/host_prefs.h"
#include "show/monitor_lock.h"
#include "show/scenes.h"

namespace tess::show::status_keys {

Json chat() { return Json{{"last", chat_last()}}; }

// The qualifier matters: a bare current_scene() would call this function itself without end.
Json current_scene() { return show::current_scene(); }

std::string host_label() { return show::host_label(); }

std::string accent() { return host_accent(); }

Json view() { return view_copy(); }

bool startup_prompt() { return load_startup(); }

Json monitor_lock() { return monitor_lock_status(); }

}  // namespace tess::show::status_keys
