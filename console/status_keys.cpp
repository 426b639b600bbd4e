#include "console/status_keys.h"

namespace tess::console::status_keys {

bool allow_remote() { return false; }

}  // namespace tess::console::status_keys
