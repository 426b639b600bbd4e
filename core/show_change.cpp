/*
 * Keeps one callback that a setter stores and the change call fetches and runs if set.
 */
#include "core/show_change.h"

#include "core/hook.h"

namespace tess {
namespace {
Hook<void()> SHOW_CHANGE_HOOK;
}  // namespace

void set_show_change_hook(std::function<void()> hook) {
  SHOW_CHANGE_HOOK.set(std::move(hook));
}

void _show_changed() {
  if (auto hook = SHOW_CHANGE_HOOK.get()) hook();
}

}  // namespace tess
