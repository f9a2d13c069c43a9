/*
 * Timed constructor of TScopedLock.
 */
#include "sync/scoped_lock.h"

#include "error/exceptions.h"
#include "platform/last_error.h"

TScopedLock::TScopedLock(ILock& lock, std::uint32_t timeout) : lock_(&lock) {
  if (!lock_->Lock(timeout)) {
    // Clearing lock_ first leaves the object holding nothing, so no release is ever made for the
    // acquisition that failed.
    lock_ = nullptr;
    ThrowSystemError(sb::platform::kWaitTimeout);
  }
}
