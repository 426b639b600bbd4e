#pragma once

namespace tess::http {
class RouteTable;
}

namespace tess::show {

// /label, /color, /group, /consolech, /iemlink, /swap, /photo (GET and POST), /gear/writenames.
void register_annotation_routes(http::RouteTable& routes);

}  // namespace tess::show
