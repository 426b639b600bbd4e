#include "core/store_lock.h"

namespace tess {
RecursiveMutex STORE_LOCK;
}  // namespace tess
