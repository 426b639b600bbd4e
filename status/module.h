// The entry by which status/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::status {

void add_module(http::Module& m);

}  // namespace tess::status
