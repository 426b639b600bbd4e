// The one process-wide lock behind every settings-file write and read-modify-write.
#pragma once

#include <utility>

#include "core/thread_annotations.h"

namespace tess {

// Re-entrant: locked operations call each other (a threshold save marks the show changed).
extern RecursiveMutex STORE_LOCK;

// Runs f while holding STORE_LOCK for the whole call.
template <class F>
decltype(auto) _locked(F&& f) {
  RecursiveLock hold(STORE_LOCK);
  return std::forward<F>(f)();
}

}  // namespace tess
