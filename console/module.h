// The entry by which console/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::console {

void add_module(http::Module& m);

}  // namespace tess::console
