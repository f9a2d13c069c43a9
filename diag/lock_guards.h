// Guards for the system-internal locks that the crash diagnostics must not wait for blindly.
//
// Writing a minidump or suspending every other thread to walk its stack can deadlock when another
// thread holds the module loader's lock, the process environment block lock or the process heap's
// lock at that moment. These scope guards take those locks first, the loader lock by trying only,
// never by waiting. Each reports in `locked` whether it holds its lock, and releases it when it
// ends. A guard whose entry point is missing holds nothing and reports not locked; the dump writer
// then gives up rather than risk the deadlock.
//
// The entry points are gathered at start-up (SystemLockEntryPoints) together with the process
// heap, and the heap's own lock is searched for once (ProcessHeapLock). A guard can be given
// another table, which is how the tests take entry points away.
//
// Windows: the entry points of ntdll.dll (LdrLockLoaderLock, LdrUnlockLoaderLock,
// RtlAcquirePebLock, RtlTryAcquirePebLock, RtlReleasePebLock, RtlLockHeap, RtlUnlockHeap,
// RtlValidateHeap), each null where the system lacks it (Wine 8 has no RtlTryAcquirePebLock: the
// environment block guard then waits in RtlAcquirePebLock).
//
// Linux, what each guard holds:
//  - TLoaderLockGuard: the C library's own loader lock (the one dlopen and dl_iterate_phdr take)
//    is not reachable from outside it. The guard tries the platform layer's loader lock instead,
//    LdrLockLoaderLock of the COM run-time library (com/posix/ole_api.h, part of every program of
//    the runtime), which is held while a component library is loaded and initialised: a thread
//    that is stuck loading a component makes the guard report not locked at once. Loads that
//    bypass the COM run-time are not covered.
//  - TPebLockGuard: the environment and the process parameters have no lock that another thread
//    could hold against the dump writer (the C library's environment lock is private to setenv and
//    its kin). The entry points are this library's own and hold nothing; the guard reports locked.
//  - THeapLockGuard: the C library's allocator keeps its arena locks private; there is no lock to
//    take and no heap header to search (ProcessHeapLock is null). The entry points are this
//    library's own and hold nothing; the guard reports locked. Code that runs while other threads
//    are stopped must therefore not allocate.
#pragma once

#include <cstdint>

#ifdef _WIN32
#define SB_NTAPI __stdcall
#else
#define SB_NTAPI
#endif

namespace sb::diag {

using NtStatus = std::int32_t;
using NtBoolean = std::uint8_t;

// The flag of LdrLockLoaderLock that only tries, and its disposition for an acquired lock.
inline constexpr std::uint32_t kLoaderLockTryOnly = 2;
inline constexpr std::uint32_t kLoaderLockAcquired = 1;

struct TLockEntryPoints {
  NtStatus(SB_NTAPI* LdrLockLoaderLock)(std::uint32_t flags, std::uint32_t* disposition, std::uintptr_t* cookie) =
      nullptr;
  NtStatus(SB_NTAPI* LdrUnlockLoaderLock)(std::uint32_t flags, std::uintptr_t cookie) = nullptr;
  void(SB_NTAPI* RtlAcquirePebLock)() = nullptr;
  NtBoolean(SB_NTAPI* RtlTryAcquirePebLock)() = nullptr;
  void(SB_NTAPI* RtlReleasePebLock)() = nullptr;
  NtBoolean(SB_NTAPI* RtlLockHeap)(void* heap) = nullptr;
  NtBoolean(SB_NTAPI* RtlUnlockHeap)(void* heap) = nullptr;
  // Looked up, not used.
  NtBoolean(SB_NTAPI* RtlValidateHeap)(void* heap, std::uint32_t flags, const void* block) = nullptr;
  // The process heap (GetProcessHeap); on Linux a stand-in for the C library's allocator.
  void* ProcessHeap = nullptr;
};

// The process's entry points, looked up by the start-up (runtime/startup.h).
const TLockEntryPoints& SystemLockEntryPoints();

// The critical section that guards `heap`, found while this thread holds the heap locked: null
// when it cannot be found (or on Linux, where there is none). `functions` supplies RtlLockHeap and
// RtlUnlockHeap.
//
// Windows: the heap's header is searched for a word that points to a critical section owned by
// this thread, over the pointer-sized words with index 24 to 135 (bytes 0x60 to 0x21F of a
// 32-bit heap, 0xC0 to 0x43F of a 64-bit one); a candidate must lie in committed read-write
// memory that is readable for a whole critical section. A heap that keeps its critical section
// inside its header instead (Wine's) is found by the section's debug record, which points back
// at it. When nothing matches, the heap guard always takes its waiting path.
void* FindHeapLock(void* heap, const TLockEntryPoints& functions = SystemLockEntryPoints());

// The process heap's lock, found by the start-up with FindHeapLock.
void* ProcessHeapLock();

// Tries the loader lock, never waiting. `locked` when it was free (or already held by this
// thread) and is now held.
class TLoaderLockGuard {
 public:
  explicit TLoaderLockGuard(const TLockEntryPoints& functions = SystemLockEntryPoints());
  TLoaderLockGuard(const TLoaderLockGuard&) = delete;
  TLoaderLockGuard& operator=(const TLoaderLockGuard&) = delete;
  ~TLoaderLockGuard();

  bool locked = false;

 private:
  const TLockEntryPoints& functions_;
  std::uintptr_t cookie_ = 0;
};

// Takes the process environment block lock: tries it where the system can, otherwise waits for
// it. Not locked when neither entry point exists.
class TPebLockGuard {
 public:
  explicit TPebLockGuard(const TLockEntryPoints& functions = SystemLockEntryPoints());
  TPebLockGuard(const TPebLockGuard&) = delete;
  TPebLockGuard& operator=(const TPebLockGuard&) = delete;
  ~TPebLockGuard();

  bool locked = false;

 private:
  const TLockEntryPoints& functions_;
};

// Locks the heap. When its lock is known and free, enters it first and locks the heap inside it;
// otherwise (lock not found, or held by another thread) waits in RtlLockHeap.
class THeapLockGuard {
 public:
  explicit THeapLockGuard(const TLockEntryPoints& functions = SystemLockEntryPoints());
  THeapLockGuard(void* heap, void* heapLock, const TLockEntryPoints& functions = SystemLockEntryPoints());
  THeapLockGuard(const THeapLockGuard&) = delete;
  THeapLockGuard& operator=(const THeapLockGuard&) = delete;
  ~THeapLockGuard();

  bool locked = false;

 private:
  const TLockEntryPoints& functions_;
  void* heap_;
};

namespace detail {
// The critical-section steps of THeapLockGuard (Windows); false and nothing on Linux.
[[nodiscard]] bool TryEnterHeapLock(void* heapLock) noexcept;
void LeaveHeapLock(void* heapLock) noexcept;
}  // namespace detail

}  // namespace sb::diag
