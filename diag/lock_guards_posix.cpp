#include "com/posix/ole_api.h"
#include "diag/lock_guards.h"

namespace sb::diag {
namespace {

// The environment block and heap entry points of Linux: there is nothing to hold (lock_guards.h).
NtBoolean TryAcquireEnvironment() { return 1; }
void AcquireEnvironment() {}
void ReleaseEnvironment() {}
NtBoolean LockAllocator(void*) { return 1; }
NtBoolean UnlockAllocator(void*) { return 1; }
NtBoolean ValidateAllocator(void*, std::uint32_t, const void*) { return 1; }

// Stands for the C library's allocator where the guards want a heap.
char g_allocator = 0;

NtStatus LockLoader(std::uint32_t flags, std::uint32_t* disposition, std::uintptr_t* cookie) {
  return ::LdrLockLoaderLock(flags, disposition, cookie);
}
NtStatus UnlockLoader(std::uint32_t flags, std::uintptr_t cookie) { return ::LdrUnlockLoaderLock(flags, cookie); }

}  // namespace

const TLockEntryPoints& SystemLockEntryPoints() {
  static const TLockEntryPoints points = [] {
    TLockEntryPoints found;
    found.LdrLockLoaderLock = &LockLoader;
    found.LdrUnlockLoaderLock = &UnlockLoader;
    found.RtlAcquirePebLock = &AcquireEnvironment;
    found.RtlTryAcquirePebLock = &TryAcquireEnvironment;
    found.RtlReleasePebLock = &ReleaseEnvironment;
    found.RtlLockHeap = &LockAllocator;
    found.RtlUnlockHeap = &UnlockAllocator;
    found.RtlValidateHeap = &ValidateAllocator;
    found.ProcessHeap = &g_allocator;
    return found;
  }();
  return points;
}

void* FindHeapLock(void*, const TLockEntryPoints&) { return nullptr; }

namespace detail {

bool TryEnterHeapLock(void*) noexcept { return false; }

void LeaveHeapLock(void*) noexcept {}

}  // namespace detail
}  // namespace sb::diag
