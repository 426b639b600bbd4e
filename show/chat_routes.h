#pragma once

namespace tess::http {
class RouteTable;
}

namespace tess::show {

// GET /chat, POST /chat/send and /chat/clear.
void register_chat_routes(http::RouteTable& routes);

}  // namespace tess::show
