// Clang thread-safety annotations and the mutex wrappers that carry them.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TESS_TSA(x) __attribute__((x))
#else
#define TESS_TSA(x)
#endif

#define CAPABILITY(x) TESS_TSA(capability(x))
#define SCOPED_CAPABILITY TESS_TSA(scoped_lockable)
#define GUARDED_BY(x) TESS_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TESS_TSA(pt_guarded_by(x))
#define REQUIRES(...) TESS_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TESS_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TESS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESS_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TESS_TSA(no_thread_safety_analysis)

namespace tess {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

template <class M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  M& m_;
};

using MutexLock = Lock<Mutex>;
using RecursiveLock = Lock<RecursiveMutex>;

}  // namespace tess
