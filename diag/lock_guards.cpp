/*
 * The guards work only through the TLockEntryPoints table they are given and keep a reference to
 * it, so the table must outlive every guard built on it. Each constructor takes its lock through
 * whichever entry points are present and sets locked only when that succeeds. Each destructor
 * releases only when locked is set and the release entry point exists.
 */
#include "diag/lock_guards.h"

namespace sb::diag {

void* ProcessHeapLock() {
  // Searched once, on the first call; a null answer is kept as well and never searched for again.
  static void* const lock = FindHeapLock(SystemLockEntryPoints().ProcessHeap);
  return lock;
}

TLoaderLockGuard::TLoaderLockGuard(const TLockEntryPoints& functions) : functions_(functions) {
  if (functions_.LdrLockLoaderLock == nullptr) return;
  std::uint32_t disposition = 0;
  cookie_ = 0;
  // Counts as held only when the call succeeds (status 0) and reports the lock acquired; the
  // cookie is kept for the unlock.
  locked = functions_.LdrLockLoaderLock(kLoaderLockTryOnly, &disposition, &cookie_) == 0 &&
           disposition == kLoaderLockAcquired;
}

TLoaderLockGuard::~TLoaderLockGuard() {
  if (locked && functions_.LdrUnlockLoaderLock != nullptr) functions_.LdrUnlockLoaderLock(0, cookie_);
}

TPebLockGuard::TPebLockGuard(const TLockEntryPoints& functions) : functions_(functions) {
  if (functions_.RtlTryAcquirePebLock != nullptr) {
    locked = (functions_.RtlTryAcquirePebLock() & 0xFF) != 0;
  } else if (functions_.RtlAcquirePebLock != nullptr) {
    functions_.RtlAcquirePebLock();
    locked = true;
  }
}

TPebLockGuard::~TPebLockGuard() {
  if (locked && functions_.RtlReleasePebLock != nullptr) functions_.RtlReleasePebLock();
}

// The found heap lock is passed only with the system table, matched by address; any other table
// gets null and so takes the waiting path.
THeapLockGuard::THeapLockGuard(const TLockEntryPoints& functions)
    : THeapLockGuard(functions.ProcessHeap, &functions == &SystemLockEntryPoints() ? ProcessHeapLock() : nullptr,
                     functions) {}

THeapLockGuard::THeapLockGuard(void* heap, void* heapLock, const TLockEntryPoints& functions)
    : functions_(functions), heap_(heap) {
  if (heap_ == nullptr || functions_.RtlLockHeap == nullptr) return;
  if (heapLock != nullptr && detail::TryEnterHeapLock(heapLock)) {
    // The heap lock is free and now this thread's: locking the heap re-enters it.
    functions_.RtlLockHeap(heap_);
    detail::LeaveHeapLock(heapLock);
    locked = true;
  } else {
    locked = functions_.RtlLockHeap(heap_) != 0;
  }
}

THeapLockGuard::~THeapLockGuard() {
  if (locked && functions_.RtlUnlockHeap != nullptr) functions_.RtlUnlockHeap(heap_);
}

}  // namespace sb::diag
