#pragma once

namespace tess::server {
class RouteTable;
}

namespace tess::show {

// /label, /color, /group, /consolech, /iemlink, /swap, /photo (GET and POST), /gear/writenames.
void register_annotation_routes(server::RouteTable& routes);

}  // namespace tess::show
