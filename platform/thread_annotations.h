// What a lock guards, said so that clang checks it (-Wthread-safety, the clang presets): a
// member written SB_GUARDED_BY(lock_) may be touched only while lock_ is held, a function
// SB_REQUIRES(lock_) only be called with it held. Lock types are SB_CAPABILITY, their acquiring
// and releasing functions SB_ACQUIRE / SB_TRY_ACQUIRE / SB_RELEASE, scope guards
// SB_SCOPED_CAPABILITY. Other compilers see nothing.
//
// Mutex and MutexLock are std::mutex and its scope guard as the analysis knows them, for code
// below the runtime's own locks (sync/).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SB_THREAD_ANNOTATION(x)
#endif

#define SB_CAPABILITY(x) SB_THREAD_ANNOTATION(capability(x))
#define SB_SCOPED_CAPABILITY SB_THREAD_ANNOTATION(scoped_lockable)
#define SB_GUARDED_BY(x) SB_THREAD_ANNOTATION(guarded_by(x))
#define SB_PT_GUARDED_BY(x) SB_THREAD_ANNOTATION(pt_guarded_by(x))
#define SB_REQUIRES(...) SB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SB_ACQUIRE(...) SB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SB_TRY_ACQUIRE(...) SB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SB_RELEASE(...) SB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SB_EXCLUDES(...) SB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SB_RETURN_CAPABILITY(x) SB_THREAD_ANNOTATION(lock_returned(x))
#define SB_NO_THREAD_SAFETY_ANALYSIS SB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sb::platform {

class SB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SB_ACQUIRE() { mutex_.lock(); }
  void unlock() SB_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class SB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SB_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() SB_RELEASE() = default;

  // One wait on `condition`: releases the mutex while waiting and holds it again on return
  // (wakes may be spurious; callers test their condition in a loop).
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  // As Wait, for at most until `deadline`; false when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace sb::platform
