/*
 * Registers the open GET routes for the two pages, the icons, the web manifest and the documents.
 * Pages, icons and documents are fetched when a request comes, while the manifest is turned into
 * text once, at registration. The manifest names the icon paths registered here, so a renamed
 * route must be changed in both places. Registering twice on one table throws, as for any repeated
 * path.
 */
#include "http/static_routes.h"

#include <nlohmann/json.hpp>

#include "core/resources.h"
#include "http/png.h"

namespace tess::http {

// Adjacent literals join into one string. The svg delimiter is needed because the text contains )"
// after each rotate, which would end a plain raw string.
const char* const FAVICON_SVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" role="img" aria-label="Tessarine">)svg"
    R"svg(<rect width="64" height="64" rx="14" fill="#0d1217"/>)svg"
    R"svg(<g stroke="#f5b301" stroke-width="2">)svg"
    R"svg(<rect x="21" y="15" width="22" height="34" rx="3.5" fill="#191e23" stroke-opacity="0.5" transform="rotate(-16 32 58)"/>)svg"
    R"svg(<rect x="21" y="15" width="22" height="34" rx="3.5" fill="#191e23" stroke-opacity="0.5" transform="rotate(16 32 58)"/>)svg"
    R"svg(<rect x="21" y="15" width="22" height="34" rx="3.5" fill="#20252a" stroke-width="2.6"/>)svg"
    R"svg(</g>)svg"
    R"svg(<g fill="none" stroke="#eef2f7" stroke-width="1.8" stroke-linecap="round">)svg"
    R"svg(<circle cx="32" cy="27" r="4.2"/><path d="M24 40.5c0-5 3.6-8 8-8s8 3 8 8"/>)svg"
    R"svg(</g></svg>)svg";

namespace {

std::string manifest_text() {
  Json m = {{"name", "Tessarine"},
            {"short_name", "Tessarine"},
            {"display", "standalone"},
            {"background_color", "#0d1217"},
            {"theme_color", "#0d1217"},
            {"start_url", "/"},
            {"icons", Json::array({Json{{"src", "/favicon.svg"}, {"sizes", "any"}, {"type", "image/svg+xml"}},
                                   Json{{"src", "/icon.png?v=2"}, {"sizes", "180x180"}, {"type", "image/png"}}})}};
  return to_json_text(m);
}

}  // namespace

void register_static_routes(RouteTable& routes) {
  routes.get("/", Access::open, [](Request& r) { r.send(core::index_page(), "text/html; charset=utf-8"); });
  routes.get("/scenes", Access::open, [](Request& r) { r.send(core::scenes_page(), "text/html; charset=utf-8"); });
  routes.get("/favicon.svg", Access::open, [](Request& r) { r.send(FAVICON_SVG, "image/svg+xml"); });
  routes.get("/icon.png", Access::open, [](Request& r) { r.send(app_icon_png(), "image/png"); });
  routes.get("/manifest.webmanifest", Access::open,
             [manifest = manifest_text()](Request& r) { r.send(manifest, "application/manifest+json"); });
  routes.get("/doc", Access::open, [](Request& r) {
    // An absent name arrives as an empty string; no text means 404 without a body.
    auto text = read_doc(r.q("name"));
    if (!text) return r.status(404);
    r.send(*text, "text/plain; charset=utf-8");
  });
}

}  // namespace tess::http
