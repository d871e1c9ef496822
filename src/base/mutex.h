// A mutex and its scoped lock, annotated for clang's thread-safety analysis (see
// base/thread_annotations.h). Waiting on a condition takes std::condition_variable_any
// with the MutexLock itself:
//
//   MutexLock lock(mu_);
//   cv_.wait(lock, [&]() REQUIRES(mu_) { return ready_; });
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace qelva {

class CAPABILITY("mutex") Mutex final {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to destruction. Also a BasicLockable, so that
// std::condition_variable_any can release and retake it while waiting.
class SCOPED_CAPABILITY MutexLock final {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition waits only; the analysis treats the lock as held throughout.
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

 private:
  Mutex& mu_;
};

}  // namespace qelva
