// The entry by which backends/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::backends {

void add_module(http::Module& m);

}  // namespace tess::backends
