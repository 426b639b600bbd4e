#include "core/show_change.h"

#include "core/thread_annotations.h"

namespace tess {
namespace {
Mutex HOOK_MUTEX;
std::function<void()> SHOW_CHANGE_HOOK GUARDED_BY(HOOK_MUTEX);
}  // namespace

void set_show_change_hook(std::function<void()> hook) {
  MutexLock hold(HOOK_MUTEX);
  SHOW_CHANGE_HOOK = std::move(hook);
}

void _show_changed() {
  std::function<void()> hook;
  {
    MutexLock hold(HOOK_MUTEX);
    hook = SHOW_CHANGE_HOOK;
  }
  if (hook) hook();
}

}  // namespace tess
