// What the status payload takes from console scene following.
#pragma once

namespace tess::console::status_keys {

// Remote scene recall allowed (the safety switch of "remote.json").
bool allow_remote();

}  // namespace tess::console::status_keys
