/*
 * Keeps the added status keys as one immutable list that the setter swaps whole under a mutex and
 * readers share by pointer, and registers this folder's routes.
 */
#include "http/module.h"

#include "core/thread_annotations.h"
#include "http/pairing.h"
#include "http/static_routes.h"
#include "http/ui_channel.h"

namespace tess::http {

namespace {
Mutex ADDED_KEYS_MUTEX;
std::shared_ptr<const std::vector<Module::StatusKey>> ADDED_KEYS GUARDED_BY(ADDED_KEYS_MUTEX);
}  // namespace

void set_added_status_keys(std::vector<Module::StatusKey> keys) {
  // An empty list is stored as null, so callers must test the pointer before walking it.
  auto next = keys.empty() ? nullptr : std::make_shared<const std::vector<Module::StatusKey>>(std::move(keys));
  MutexLock hold(ADDED_KEYS_MUTEX);
  ADDED_KEYS = std::move(next);
}

std::shared_ptr<const std::vector<Module::StatusKey>> added_status_keys() {
  MutexLock hold(ADDED_KEYS_MUTEX);
  return ADDED_KEYS;
}

void add_module(Module& m) {
  register_static_routes(m.routes());
  register_pairing_routes(m.routes());
  register_ui_routes(m.routes());
  m.offers("http.host_label");
}

}  // namespace tess::http
