/*
 * Publishes the part list as an immutable snapshot: the setter swaps a shared pointer under a
 * mutex, so readers keep their old list alive unlocked.
 */
#include "core/show_part.h"

#include "core/thread_annotations.h"

namespace tess {

namespace {
Mutex PARTS_MUTEX;
std::shared_ptr<const ShowPartList> PARTS GUARDED_BY(PARTS_MUTEX) = std::make_shared<const ShowPartList>();
}  // namespace

void set_show_parts(ShowPartList parts) {
  auto next = std::make_shared<const ShowPartList>(std::move(parts));
  MutexLock hold(PARTS_MUTEX);
  PARTS = std::move(next);
}

std::shared_ptr<const ShowPartList> show_parts() {
  MutexLock hold(PARTS_MUTEX);
  return PARTS;
}

}  // namespace tess
