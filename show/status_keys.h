// What the status payload takes from the show parts: host preferences, chat and scenes.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.h"

namespace tess::show::status_keys {

// {"last": id of the newest chat message, 0 when none}.
Json chat();
// {"name", "n"} of the active scene; both null when none is active.
Json current_scene();
// The stored host name, else "Host Name" in demo mode, else the computer's host name.
std::string host_label();
// "#" and six hex digits, or empty.
std::string accent();
// The shared dashboard view with its defaults.
Json view();
// The reload-last-show prompt is enabled.
bool startup_prompt();
// {"on", "pin"}: the monitor-only lock and whether switching it off asks for a PIN.
Json monitor_lock();

}  // namespace tess::show::status_keys
