// The entry by which rf/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::rf {

void add_module(http::Module& m);

}  // namespace tess::rf
