// What one folder hands to the app: its routes (each with its access class), its settings
// loaders, the hooks it offers and the hooks it sets (diagnostics sections among them), its
// status keys and its show-file members.
// Each folder fills one in its module.cpp; app/ composes them from one ordered list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/hook.h"
#include "core/json_text.h"
#include "core/show_part.h"
#include "http/route_table.h"

namespace tess::http {

// What a status key sees of the request and of the payload built so far.
struct StatusView {
  bool loopback = false;
  const Json* devices = nullptr;  // the decorated status map
};
using StatusKeyFn = std::function<Json(const StatusView&)>;

class Module {
 public:
  Module(std::string name, RouteTable& routes) : name_(std::move(name)), routes_(routes) { routes_.set_module(name_); }
  const std::string& name() const { return name_; }

  // routes().get(path, Access::reader, fn) and so on.
  RouteTable& routes() { return routes_; }
  // A settings file restored at boot, in the order the boot sequence names the loaders.
  void loader(std::string name, std::function<void()> fn) { loaders_.push_back({std::move(name), std::move(fn)}); }
  // A hook of this folder that a higher one must set. The hook check fails when no module
  // says it sets the name, or when the hook (if given) is still empty after the setters ran.
  void offers(std::string name, const HookBase* hook = nullptr) { offered_.push_back({std::move(name), hook}); }
  // Sets the named hook of a lower folder (or one of this folder's own); run before boot.
  void sets(std::string name, std::function<void()> fn) { sets_.push_back({std::move(name), std::move(fn)}); }
  // A key of the status payload; the documented keys keep their documented place, a new key
  // follows them in registration order.
  void status_key(std::string key, StatusKeyFn fn) { status_keys_.push_back({std::move(key), std::move(fn)}); }
  // A member of the show file; the show file writes the members in its file order, a new
  // member after the known ones.
  void show_part(ShowPart part) { show_parts_.push_back(std::move(part)); }

  struct Named {
    std::string name;
    std::function<void()> fn;
  };
  struct Offered {
    std::string name;
    const HookBase* hook;
  };
  struct StatusKey {
    std::string key;
    StatusKeyFn fn;
  };
  const std::vector<Named>& loaders() const { return loaders_; }
  const std::vector<Offered>& offered() const { return offered_; }
  const std::vector<Named>& setters() const { return sets_; }
  const std::vector<StatusKey>& status_keys() const { return status_keys_; }
  const ShowPartList& show_parts() const { return show_parts_; }

 private:
  std::string name_;
  RouteTable& routes_;
  std::vector<Named> loaders_;
  std::vector<Offered> offered_;
  std::vector<Named> sets_;
  std::vector<StatusKey> status_keys_;
  ShowPartList show_parts_;
};

// The status keys the modules added beyond the documented ones, installed by app/ at start;
// the status payload appends them after its own keys.
void set_added_status_keys(std::vector<Module::StatusKey> keys);
std::shared_ptr<const std::vector<Module::StatusKey>> added_status_keys();

// The entry of this folder: the static routes, pairing and the UI channel.
void add_module(Module& m);

}  // namespace tess::http
