// The entry by which show/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::show {

void add_module(http::Module& m);

}  // namespace tess::show
