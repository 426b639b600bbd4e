// The entry by which audio/ plugs into the app.
#pragma once

#include "http/module.h"

namespace tess::audio {

void add_module(http::Module& m);

}  // namespace tess::audio
