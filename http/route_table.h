// Exact-path route tables for GET (HEAD shares it), POST and WebSocket upgrades. Every route
// carries its access class, which the request gate reads; every route names its module.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/request.h"

namespace tess::http {

using Handler = std::function<void(Request&)>;

// Who may call a route. For POST: open, host or paired (reader is no POST class). For GET:
// open, reader (the host, a paired phone or integration, a local page), paired, or host
// only, whose refusal is a bare status or a fixed body.
struct Access {
  enum Class { open, reader, paired, host };
  // Implicit, so a route registers as routes.post(path, Access::paired, fn).
  constexpr Access(Class c = host, int code = 403, std::string_view body = {})
      : cls(c), refusal_code(code), refusal_body(body) {}
  // A host-only GET whose refusal answers code with body.
  static constexpr Access host_or(int code, std::string_view body) { return Access(host, code, body); }

  Class cls;
  int refusal_code;
  std::string_view refusal_body;
  std::string_view refusal_ctype = "application/json";
};

const char* access_name(Access::Class cls);

struct Route {
  std::string method;  // "GET", "POST" or "UPGRADE"
  std::string path;
  Access access;
  std::string module;
};

class RouteTable {
 public:
  // Registrations after this carry the module's name (for the route listing).
  void set_module(std::string name) { module_ = std::move(name); }

  // Throws std::logic_error for a path registered twice, or a POST of class reader.
  void get(const std::string& path, Access access, Handler h) { add(get_, "GET", path, access, std::move(h)); }
  void post(const std::string& path, Access access, Handler h) { add(post_, "POST", path, access, std::move(h)); }
  // GET with "Upgrade: websocket" on this path, taken before any other route.
  void upgrade(const std::string& path, Access access, Handler h) {
    add(upgrade_, "UPGRADE", path, access, std::move(h));
  }

  const Handler* find_get(const std::string& path) const { return find(get_, path); }
  const Handler* find_post(const std::string& path) const { return find(post_, path); }
  const Handler* find_upgrade(const std::string& path) const { return find(upgrade_, path); }
  // The class of a GET (an upgrade path counts as a GET); null when no route has the path.
  const Access* get_access(const std::string& path) const;
  // The class of a POST; null when no route has the path.
  const Access* post_access(const std::string& path) const;
  // Puts h in place of a registered route's handler, keeping its class (tests that keep the
  // gear out); throws std::logic_error when there is no such route.
  void replace_handler(const std::string& method, const std::string& path, Handler h);
  void clear() { get_.clear(), post_.clear(), upgrade_.clear(), order_.clear(); }
  // Every route in registration order.
  const std::vector<Route>& routes() const { return order_; }
  // One line per route, "METHOD path class module", sorted by path then method.
  std::string listing() const;

 private:
  struct Entry {
    Handler handler;
    Access access;
  };
  using Map = std::unordered_map<std::string, Entry>;
  void add(Map& m, const char* method, const std::string& path, Access access, Handler h);
  static const Handler* find(const Map& m, const std::string& path) {
    auto it = m.find(path);
    return it == m.end() ? nullptr : &it->second.handler;
  }
  Map get_, post_, upgrade_;
  std::vector<Route> order_;
  std::string module_;
};

}  // namespace tess::http
