#include "platform/sleep_blocker.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/thread_annotations.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <dlfcn.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"
#endif

namespace tess::platform {
namespace {

// Blockers still active at a normal exit are stopped then.
Mutex LIVE_MUTEX;
std::set<SleepBlocker*> LIVE GUARDED_BY(LIVE_MUTEX);

void stop_all_at_exit() {
  std::set<SleepBlocker*> live;
  {
    MutexLock hold(LIVE_MUTEX);
    live = LIVE;
  }
  for (auto* b : live) b->stop();
}

void track(SleepBlocker* b, bool on) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stop_all_at_exit); });
  MutexLock hold(LIVE_MUTEX);
  if (on)
    LIVE.insert(b);
  else
    LIVE.erase(b);
}

#if defined(__APPLE__)
// The few IOKit / CoreFoundation calls, loaded at run time.
using CFStringRef = const void*;
using CFStringCreateFn = CFStringRef (*)(const void*, const char*, unsigned);
using CFReleaseFn = void (*)(const void*);
using AssertCreateFn = int (*)(CFStringRef, unsigned, CFStringRef, unsigned*);
using AssertReleaseFn = int (*)(unsigned);
constexpr unsigned kUTF8 = 0x08000100;

struct IOKit {
  CFStringCreateFn str = nullptr;
  CFReleaseFn rel = nullptr;
  AssertCreateFn create = nullptr;
  AssertReleaseFn release = nullptr;
};

const IOKit* iokit() {
  static const IOKit k = [] {
    IOKit k;
    void* cf = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY);
    void* io = dlopen("/System/Library/Frameworks/IOKit.framework/IOKit", RTLD_LAZY);
    if (!cf || !io) return k;
    k.str = reinterpret_cast<CFStringCreateFn>(dlsym(cf, "CFStringCreateWithCString"));
    k.rel = reinterpret_cast<CFReleaseFn>(dlsym(cf, "CFRelease"));
    k.create = reinterpret_cast<AssertCreateFn>(dlsym(io, "IOPMAssertionCreateWithName"));
    k.release = reinterpret_cast<AssertReleaseFn>(dlsym(io, "IOPMAssertionRelease"));
    return k;
  }();
  return k.str && k.rel && k.create && k.release ? &k : nullptr;
}
#endif

}  // namespace

SleepBlocker::SleepBlocker(std::string reason) : reason_(std::move(reason)) {}

SleepBlocker::~SleepBlocker() {
  stop();
}

bool SleepBlocker::start() {
  if (active_) return true;
#if defined(_WIN32)
  SetThreadExecutionState(0x80000003);
  active_ = true;
#elif defined(__APPLE__)
  const IOKit* k = iokit();
  if (!k) return false;
  CFStringRef type = k->str(nullptr, "PreventUserIdleDisplaySleep", kUTF8);
  CFStringRef why = k->str(nullptr, reason_.c_str(), kUTF8);
  unsigned id = 0;
  const int rc = type && why ? k->create(type, 255, why, &id) : -1;
  if (type) k->rel(type);
  if (why) k->rel(why);
  if (rc != 0) return false;
  handle_ = id;
  active_ = true;
#else
  // The helper holds the inhibitor lock while its child runs; "tail --pid" ends the child,
  // and with it the lock, when this process goes away without stopping the blocker.
  // Without a system bus there is no logind: say so at once rather than trust the helper to
  // have failed within the wait below (it can take longer on a busy machine).
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS") && access("/run/dbus/system_bus_socket", F_OK) != 0) return false;
  const std::string pid = std::to_string(getpid());
  const int child = spawn_child({"systemd-inhibit", "--what=idle:sleep", "--who=Tessarine", "--why=" + reason_,
                                 "--mode=block", "tail", "--pid=" + pid, "-f", "/dev/null"});
  if (child <= 0) return false;
  // systemd-inhibit exits at once when logind refuses or is not there.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return false;
  }
  handle_ = child;
  active_ = true;
#endif
  track(this, true);
  return true;
}

bool SleepBlocker::stop() {
#if defined(_WIN32)
  if (!active_) return false;
  SetThreadExecutionState(0x80000000);
#elif defined(__APPLE__)
  if (!active_) return false;
  if (const IOKit* k = iokit()) k->release(static_cast<unsigned>(handle_));
#else
  if (!active_) return false;
  kill(-static_cast<pid_t>(handle_), SIGTERM);
  waitpid(static_cast<pid_t>(handle_), nullptr, 0);
#endif
  handle_ = -1;
  active_ = false;
  track(this, false);
  return true;
}

}  // namespace tess::platform
