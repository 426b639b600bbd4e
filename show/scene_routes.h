#pragma once

namespace tess::http {
class RouteTable;
}

namespace tess::show {

// GET /snapshots and POST /snapshots/save, update, load, delete, rename, reorder, archive.
void register_scene_routes(http::RouteTable& routes);

}  // namespace tess::show
