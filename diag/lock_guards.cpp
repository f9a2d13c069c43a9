#include "diag/lock_guards.h"

namespace sb::diag {

void* ProcessHeapLock() {
  static void* const lock = FindHeapLock(SystemLockEntryPoints().ProcessHeap);
  return lock;
}

TLoaderLockGuard::TLoaderLockGuard(const TLockEntryPoints& functions) : m_functions(functions) {
  if (m_functions.LdrLockLoaderLock == nullptr) return;
  std::uint32_t disposition = 0;
  m_cookie = 0;
  locked = m_functions.LdrLockLoaderLock(kLoaderLockTryOnly, &disposition, &m_cookie) == 0 &&
           disposition == kLoaderLockAcquired;
}

TLoaderLockGuard::~TLoaderLockGuard() {
  if (locked && m_functions.LdrUnlockLoaderLock != nullptr) m_functions.LdrUnlockLoaderLock(0, m_cookie);
}

TPebLockGuard::TPebLockGuard(const TLockEntryPoints& functions) : m_functions(functions) {
  if (m_functions.RtlTryAcquirePebLock != nullptr) {
    locked = (m_functions.RtlTryAcquirePebLock() & 0xFF) != 0;
  } else if (m_functions.RtlAcquirePebLock != nullptr) {
    m_functions.RtlAcquirePebLock();
    locked = true;
  }
}

TPebLockGuard::~TPebLockGuard() {
  if (locked && m_functions.RtlReleasePebLock != nullptr) m_functions.RtlReleasePebLock();
}

THeapLockGuard::THeapLockGuard(const TLockEntryPoints& functions)
    : THeapLockGuard(functions.ProcessHeap, &functions == &SystemLockEntryPoints() ? ProcessHeapLock() : nullptr,
                     functions) {}

THeapLockGuard::THeapLockGuard(void* heap, void* heapLock, const TLockEntryPoints& functions)
    : m_functions(functions), m_heap(heap) {
  if (m_heap == nullptr || m_functions.RtlLockHeap == nullptr) return;
  if (heapLock != nullptr && detail::TryEnterHeapLock(heapLock)) {
    // The heap lock is free and now this thread's: locking the heap re-enters it.
    m_functions.RtlLockHeap(m_heap);
    detail::LeaveHeapLock(heapLock);
    locked = true;
  } else {
    locked = m_functions.RtlLockHeap(m_heap) != 0;
  }
}

THeapLockGuard::~THeapLockGuard() {
  if (locked && m_functions.RtlUnlockHeap != nullptr) m_functions.RtlUnlockHeap(m_heap);
}

}  // namespace sb::diag
