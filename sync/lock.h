// Lock interfaces of the runtime library.
//
// ILock hides every kind of lock behind three operations. IMultiLock and IMultiLockEx widen it
// with further acquisition kinds (Lock2 ... Lock5, Unlock2); in this library only TTimedLock
// implements them, by forwarding to the lock it wraps. Every acquisition, of any kind, is
// released by Unlock() unless the lock documents Unlock2() for it.
//
// The interfaces have no virtual destructor: lock objects are never deleted through them, and
// their destructors are protected so that nobody can try.
#pragma once

#include <cstdint>

#include "platform/thread_annotations.h"

namespace sb {
// Time-out value meaning "wait as long as it takes".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
}  // namespace sb

// Every lock is a capability of clang's thread-safety analysis (platform/thread_annotations.h):
// members a lock guards say SB_GUARDED_BY(that lock), and TScopedLock holds it for a scope.
class SB_CAPABILITY("lock") ILock {
 public:
  // Tries to acquire within `timeout` milliseconds; true when acquired.
  [[nodiscard]] virtual bool Lock(std::uint32_t timeout) SB_TRY_ACQUIRE(true) = 0;
  // Acquires, waiting as long as it takes.
  virtual void Lock() SB_ACQUIRE() = 0;
  // Releases one acquisition.
  virtual void Unlock() SB_RELEASE() = 0;

 protected:
  ILock() = default;
  ILock(const ILock&) = default;
  ILock& operator=(const ILock&) = default;
  ~ILock() = default;
};

class IMultiLock : public ILock {
 public:
  using ILock::Lock;
  [[nodiscard]] virtual bool Lock2(std::uint32_t timeout) SB_TRY_ACQUIRE(true) = 0;
  virtual void Lock2() SB_ACQUIRE() = 0;
  [[nodiscard]] virtual bool Lock3(std::uint32_t timeout) SB_TRY_ACQUIRE(true) = 0;
  virtual void Lock3() SB_ACQUIRE() = 0;

 protected:
  IMultiLock() = default;
  IMultiLock(const IMultiLock&) = default;
  IMultiLock& operator=(const IMultiLock&) = default;
  ~IMultiLock() = default;
};

class IMultiLockEx : public IMultiLock {
 public:
  [[nodiscard]] virtual bool Lock4(std::uint32_t timeout) SB_TRY_ACQUIRE(true) = 0;
  virtual void Lock4() SB_ACQUIRE() = 0;
  [[nodiscard]] virtual bool Lock5(std::uint32_t timeout) SB_TRY_ACQUIRE(true) = 0;
  virtual void Lock5() SB_ACQUIRE() = 0;
  virtual void Unlock2() SB_RELEASE() = 0;

 protected:
  IMultiLockEx() = default;
  IMultiLockEx(const IMultiLockEx&) = default;
  IMultiLockEx& operator=(const IMultiLockEx&) = default;
  ~IMultiLockEx() = default;
};
