// What the status payload takes from console scene following while it is not built here.
#pragma once

namespace tess::console::status_keys {

// Remote scene recall allowed (off until the user allows it).
bool allow_remote();

}  // namespace tess::console::status_keys
