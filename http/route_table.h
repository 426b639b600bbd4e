// Exact-path route tables for GET (HEAD shares it), POST and WebSocket upgrades.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/request.h"

namespace tess::http {

using Handler = std::function<void(Request&)>;

class RouteTable {
 public:
  void get(const std::string& path, Handler h) { get_[path] = std::move(h); }
  void post(const std::string& path, Handler h) { post_[path] = std::move(h); }
  // GET with "Upgrade: websocket" on this path, taken before any other route.
  void upgrade(const std::string& path, Handler h) { upgrade_[path] = std::move(h); }

  const Handler* find_get(const std::string& path) const { return find(get_, path); }
  const Handler* find_post(const std::string& path) const { return find(post_, path); }
  const Handler* find_upgrade(const std::string& path) const { return find(upgrade_, path); }
  void clear() { get_.clear(), post_.clear(), upgrade_.clear(); }
  // The registered paths, so the access tables can be checked against them.
  std::vector<std::string> get_paths() const { return keys(get_); }
  std::vector<std::string> post_paths() const { return keys(post_); }
  std::vector<std::string> upgrade_paths() const { return keys(upgrade_); }

 private:
  using Map = std::unordered_map<std::string, Handler>;
  static const Handler* find(const Map& m, const std::string& path) {
    auto it = m.find(path);
    return it == m.end() ? nullptr : &it->second;
  }
  static std::vector<std::string> keys(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [path, h] : m) out.push_back(path);
    return out;
  }
  Map get_, post_, upgrade_;
};

}  // namespace tess::http
