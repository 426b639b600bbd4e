// GET /audio/devices, POST /audio/patch and the listening stream GET /audiows.
#pragma once

#include "http/request.h"
#include "http/route_table.h"

namespace tess::audio {

void register_audio_routes(http::RouteTable& routes);
// The listening stream of one phone (the WebSocket upgrade route).
void _serve_ws(http::Request& r);

}  // namespace tess::audio
