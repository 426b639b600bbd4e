// The entry by which monitor/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::monitor {

void add_module(http::Module& m);

}  // namespace tess::monitor
