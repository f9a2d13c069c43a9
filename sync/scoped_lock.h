// TScopedLock ties one acquisition of an ILock to a scope.
//
// The blocking form acquires with Lock(). The timed form acquires with Lock(timeout); when that
// does not succeed, for whatever reason, it holds nothing and throws ESystemException with code
// 258 (WAIT_TIMEOUT). Unlock() releases early; the destructor releases what is still held, so a
// lock is released exactly once whichever comes first.
#pragma once

#include <cstdint>

#include "sync/lock.h"

class SB_SCOPED_CAPABILITY TScopedLock {
 public:
  explicit TScopedLock(ILock& lock) SB_ACQUIRE(lock) : lock_(&lock) { lock_->Lock(); }
  TScopedLock(ILock& lock, std::uint32_t timeout) SB_ACQUIRE(lock);
  TScopedLock(const TScopedLock&) = delete;
  TScopedLock& operator=(const TScopedLock&) = delete;
  ~TScopedLock() SB_RELEASE() { Unlock(); }

  void Unlock() SB_RELEASE() {
    if (lock_ != nullptr) {
      ILock* lock = lock_;
      lock_ = nullptr;
      lock->Unlock();
    }
  }

 private:
  ILock* lock_;
};
