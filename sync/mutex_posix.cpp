#include "sync/mutex.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "error/exceptions.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"

namespace {

// A number that names the calling thread for the life of the process; never reused.
std::uint64_t CurrentThreadToken() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

[[noreturn]] void ThrowErrno(int err) {
  sb::platform::SetLastErrorFromErrno(err);
  ThrowLastError();
}

// The mutex object behind the handle. The owner token and depth let a release by a thread that
// does not own the mutex be refused before it reaches the system, which keeps the system's own
// check (EPERM) as a second line only.
class MutexObject final : public sb::platform::KernelObject {
 public:
  MutexObject() {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err == 0) err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (err == 0) err = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) ThrowErrno(err);
  }
  ~MutexObject() override { pthread_mutex_destroy(&mutex_); }

  // Completes an acquisition for `result` of a pthread lock call; false for a time-out.
  bool Acquired(int result) {
    switch (result) {
      case 0:
        break;
      case EOWNERDEAD:
        // The owner ended while holding the mutex: the caller now owns it once.
        pthread_mutex_consistent(&mutex_);
        depth_ = 0;
        break;
      case ETIMEDOUT:
      case EBUSY:
        return false;
      default:
        ThrowErrno(result);
    }
    ++depth_;
    owner_.store(CurrentThreadToken(), std::memory_order_relaxed);
    return true;
  }

  void Lock() { Acquired(pthread_mutex_lock(&mutex_)); }

  bool Lock(std::uint32_t timeout) {
    if (timeout == sb::kInfinite) return Acquired(pthread_mutex_lock(&mutex_));
    // Try without waiting first: it is the whole job for a free, re-entered or abandoned mutex
    // (and the one timed path on which a race detector follows the hand-over of an abandoned
    // robust mutex).
    const int first = pthread_mutex_trylock(&mutex_);
    if (first != EBUSY || timeout == 0) return Acquired(first);
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout / 1000);
    deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    return Acquired(pthread_mutex_timedlock(&mutex_, &deadline));
  }

  void Unlock() {
    if (owner_.load(std::memory_order_relaxed) != CurrentThreadToken() || depth_ == 0) {
      sb::platform::SetLastErrorCode(sb::platform::kErrorNotOwner);
      ThrowLastError();
    }
    if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
    const int err = pthread_mutex_unlock(&mutex_);
    if (err != 0) ThrowErrno(err);
  }

 private:
  pthread_mutex_t mutex_;
  std::atomic<std::uint64_t> owner_{0};
  int depth_ = 0;  // acquisitions held by the owner; touched only by the owner
};

MutexObject& Object(THandle::native_type handle) { return *static_cast<MutexObject*>(handle); }

}  // namespace

TMutex::TMutex() { Attach(new MutexObject()); }

bool TMutex::Lock(std::uint32_t timeout) { return Object(handle_).Lock(timeout); }

void TMutex::Lock() { Object(handle_).Lock(); }

void TMutex::Unlock() { Object(handle_).Unlock(); }
