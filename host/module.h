// The entry by which host/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::host {

void add_module(http::Module& m);

}  // namespace tess::host
