/*
 * Forwards to remote_allow(), so callers need not include console/remote.h.
 */
#include "console/status_keys.h"

#include "console/remote.h"

namespace tess::console::status_keys {

bool allow_remote() { return remote_allow(); }

}  // namespace tess::console::status_keys
