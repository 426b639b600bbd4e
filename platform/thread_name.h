// The name a thread shows in the debugger, top and crash reports (at most 15 characters).
#pragma once

#include <pthread.h>

namespace tess::platform {

inline void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace tess::platform
