// A callable set at boot by a higher folder and called by a lower one. The callable is
// copied out under the lock and called without it, so a hook may take any lock it likes.
#pragma once

#include <functional>
#include <utility>

#include "core/thread_annotations.h"

namespace tess {

// Any hook, for the check that every offered hook has a setter.
class HookBase {
 public:
  virtual ~HookBase() = default;
  virtual bool is_set() const = 0;
};

template <class Sig>
class Hook : public HookBase {
 public:
  void set(std::function<Sig> fn) {
    MutexLock hold(mutex_);
    fn_ = std::move(fn);
  }
  bool is_set() const override {
    MutexLock hold(mutex_);
    return static_cast<bool>(fn_);
  }
  // Empty when none is set.
  std::function<Sig> get() const {
    MutexLock hold(mutex_);
    return fn_;
  }

 private:
  mutable Mutex mutex_;
  std::function<Sig> fn_ GUARDED_BY(mutex_);
};

}  // namespace tess
