/*
 * Keeps the handlers for lookup by path and, beside them, an ordered list of the same routes for
 * reporting. add is the one way into both, so they agree as long as a failed registration leaves
 * the list alone. The access lookups return pointers into the tables, which clear makes invalid.
 */
#include "http/route_table.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace tess::http {

const char* access_name(Access::Class cls) {
  switch (cls) {
    case Access::open:
      return "open";
    case Access::reader:
      return "reader";
    case Access::paired:
      return "paired";
    case Access::host:
      return "host";
  }
  return "?";
}

void RouteTable::add(Map& m, const char* method, const std::string& path, Access access, Handler h) {
  if (&m == &post_ && access.cls == Access::reader)
    throw std::logic_error("POST " + path + ": reader is no POST class");
  // Throwing here, before order_ grows, keeps a rejected duplicate out of the listing.
  if (!m.emplace(path, Entry{std::move(h), access}).second)
    throw std::logic_error(std::string(method) + " " + path + " registered twice");
  order_.push_back(Route{method, path, access, module_});
}

const Access* RouteTable::get_access(const std::string& path) const {
  auto it = get_.find(path);
  // The GET table answers first when a path is also an upgrade.
  if (it != get_.end()) return &it->second.access;
  it = upgrade_.find(path);
  return it == upgrade_.end() ? nullptr : &it->second.access;
}

const Access* RouteTable::post_access(const std::string& path) const {
  auto it = post_.find(path);
  return it == post_.end() ? nullptr : &it->second.access;
}

void RouteTable::replace_handler(const std::string& method, const std::string& path, Handler h) {
  // Any method other than POST or UPGRADE selects the GET table.
  Map& m = method == "POST" ? post_ : method == "UPGRADE" ? upgrade_ : get_;
  auto it = m.find(path);
  if (it == m.end()) throw std::logic_error(method + " " + path + " is no route");
  it->second.handler = std::move(h);
}

std::string RouteTable::listing() const {
  std::vector<const Route*> sorted;
  for (const Route& r : order_) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [](const Route* a, const Route* b) { return std::tie(a->path, a->method) < std::tie(b->path, b->method); });
  auto pad = [](std::string text, size_t width) {
    // Pads but never cuts, so a long path only shifts its own line.
    if (text.size() < width) text.resize(width, ' ');
    return text + " ";
  };
  std::string out = "# method path class module [refusal of a host-only GET]\n";
  for (const Route* r : sorted) {
    std::string line = pad(r->method, 7) + pad(r->path, 22) + pad(access_name(r->access.cls), 6) +
                       (r->module.empty() ? "-" : r->module);
    const Access& a = r->access;
    // A bare 403 is the default and is left out; host_or(404, "") adds "404".
    if (r->method != "POST" && a.cls == Access::host && (a.refusal_code != 403 || !a.refusal_body.empty()))
      line = pad(line, 46) + std::to_string(a.refusal_code) +
             (a.refusal_body.empty() ? "" : " " + std::string(a.refusal_body));
    out += line + "\n";
  }
  return out;
}

}  // namespace tess::http
