// The entry by which spectrum/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::spectrum {

void add_module(http::Module& m);

}  // namespace tess::spectrum
