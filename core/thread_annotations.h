// Clang thread-safety annotations and the mutex wrappers that carry them.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TESS_TSA(x) __attribute__((x))
#else
// Other compilers get an empty expansion, so the annotations check nothing there.
#define TESS_TSA(x)
#endif

#define CAPABILITY(x) TESS_TSA(capability(x))
#define SCOPED_CAPABILITY TESS_TSA(scoped_lockable)
#define GUARDED_BY(x) TESS_TSA(guarded_by(x))
// Guards what the pointer points to, whereas GUARDED_BY guards the variable itself.
#define PT_GUARDED_BY(x) TESS_TSA(pt_guarded_by(x))
#define REQUIRES(...) TESS_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TESS_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TESS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESS_TSA(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TESS_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TESS_TSA(release_shared_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TESS_TSA(no_thread_safety_analysis)

namespace tess {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // For code that needs the bare std::mutex, such as a std::condition_variable wait; the analysis
  // does not see locking done through it.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() {
    m_.lock();
    ++depth_;
  }
  void unlock() RELEASE() {
    // Read while the mutex is still held, since another thread may change depth_ right after the
    // unlock. With two nested holds the depth goes from 2 to 1 to 0, and only the second unlock
    // gives true.
    const bool last = --depth_ == 0;
    m_.unlock();
    // The callback may lock this mutex again, but letting go then ends another outermost hold and
    // calls it once more, so it needs a stop of its own.
    if (last)
      if (auto f = after_last_unlock_.load(std::memory_order_acquire)) f();
  }
  // Runs in a thread each time it lets go of its outermost hold, after the mutex is free.
  void set_after_last_unlock(void (*f)()) { after_last_unlock_.store(f, std::memory_order_release); }

 private:
  std::recursive_mutex m_;
  int depth_ = 0;  // changed only by the owner
  std::atomic<void (*)()> after_last_unlock_{nullptr};
};

template <class M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  // A reference, so the mutex must outlive the guard.
  M& m_;
};

using MutexLock = Lock<Mutex>;
using RecursiveLock = Lock<RecursiveMutex>;

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

using WriterLock = Lock<SharedMutex>;

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  // Clang wants the plain RELEASE on a scoped guard's destructor, even for a shared hold.
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace tess
