/*
 * Fills the Windows entry table from ntdll's exports once, and finds a heap's critical section by
 * locking the heap, so that its section is owned by this thread, then looking for that ownership.
 * The first search follows the header's pointer words; the second looks for a section embedded in
 * the header's first 0x800 bytes whose debug record points back at it. Every candidate address is
 * checked with VirtualQuery before it is read, and the heap is unlocked again whatever was found.
 */
#include <windows.h>

#include "diag/lock_guards.h"

namespace sb::diag {
namespace {

template <class Function>
void LookUp(HMODULE module, Function& function, const char* name) {
  // GetProcAddress's result goes through a plain function pointer type before the cast to the
  // entry's type; a null module leaves every entry null.
  function = module != nullptr
                 ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
                 : nullptr;
}

// Whether `size` bytes at `address` lie in committed memory of one region that allows
// `protection` (any of its bits) and can be read.
bool IsCommitted(std::uintptr_t address, std::size_t size, DWORD protection) {
  if (address == 0) return false;
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) != sizeof region) return false;
  const auto regionEnd = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  // The whole range must end inside the one queried region; guard pages are excluded, since
  // reading one would fire its guard exception.
  return regionEnd >= address + size && region.State == MEM_COMMIT && (region.Protect & protection) != 0 &&
         (region.Protect & PAGE_GUARD) == 0 && !IsBadReadPtr(reinterpret_cast<const void*>(address), size);
}

// Whether `address` starts a critical section that lies in committed read-write memory.
bool IsReadableCriticalSection(std::uintptr_t address) {
  return IsCommitted(address, sizeof(CRITICAL_SECTION), PAGE_READWRITE);
}

bool IsOwnedBy(const CRITICAL_SECTION& section, DWORD thread) {
  // OwningThread keeps the owner's thread id in a handle-typed field, so it is compared as a
  // number.
  return reinterpret_cast<std::uintptr_t>(section.OwningThread) == thread;
}

// A header word that points to a critical section this thread owns.
bool PointsToOwnedSection(std::uintptr_t word, DWORD thread) {
  return IsReadableCriticalSection(word) && IsOwnedBy(*reinterpret_cast<const CRITICAL_SECTION*>(word), thread);
}

// A critical section inside the header at `address`, owned by this thread, whose debug record
// points back at it.
bool IsOwnedSectionAt(std::uintptr_t address, DWORD thread) {
  const auto& section = *reinterpret_cast<const CRITICAL_SECTION*>(address);
  // This thread holds the heap locked, so a genuine section names it as owner with at least one
  // entry.
  if (!IsOwnedBy(section, thread) || section.RecursionCount < 1) return false;
  const auto debug = reinterpret_cast<std::uintptr_t>(section.DebugInfo);
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  // An all-ones DebugInfo is rejected before it is followed.
  if (debug == ~std::uintptr_t{0} || !IsCommitted(debug, sizeof(RTL_CRITICAL_SECTION_DEBUG), kReadable)) return false;
  return reinterpret_cast<std::uintptr_t>(section.DebugInfo->CriticalSection) == address;
}

}  // namespace

const TLockEntryPoints& SystemLockEntryPoints() {
  static const TLockEntryPoints points = [] {
    TLockEntryPoints found;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll");
    LookUp(ntdll, found.LdrLockLoaderLock, "LdrLockLoaderLock");
    LookUp(ntdll, found.LdrUnlockLoaderLock, "LdrUnlockLoaderLock");
    LookUp(ntdll, found.RtlAcquirePebLock, "RtlAcquirePebLock");
    LookUp(ntdll, found.RtlTryAcquirePebLock, "RtlTryAcquirePebLock");
    LookUp(ntdll, found.RtlReleasePebLock, "RtlReleasePebLock");
    LookUp(ntdll, found.RtlLockHeap, "RtlLockHeap");
    LookUp(ntdll, found.RtlUnlockHeap, "RtlUnlockHeap");
    LookUp(ntdll, found.RtlValidateHeap, "RtlValidateHeap");
    found.ProcessHeap = GetProcessHeap();
    return found;
  }();
  return points;
}

void* FindHeapLock(void* heap, const TLockEntryPoints& functions) {
  if (heap == nullptr || functions.RtlLockHeap == nullptr || functions.RtlUnlockHeap == nullptr ||
      functions.RtlLockHeap(heap) == 0)
    return nullptr;
  // The heap's critical section is now owned by this thread.
  const DWORD self = GetCurrentThreadId();
  const auto* words = static_cast<const std::uintptr_t*>(heap);
  std::uintptr_t found = 0;
  // Stops at the first match; on a 64-bit heap word 24 starts at byte 24 × 8 = 0xC0.
  for (int i = 24; i <= 135 && found == 0; ++i)
    if (PointsToOwnedSection(words[i], self)) found = words[i];
  if (found == 0) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(heap, &region, sizeof region) == sizeof region) {
      const auto begin = reinterpret_cast<std::uintptr_t>(heap);
      const auto end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
      // The scan ends at the nearer of 0x800 bytes past the heap and the end of its region: a
      // region that ends 0x400 past the heap limits it to those 0x400 bytes.
      const std::uintptr_t limit = begin + 0x800 < end ? begin + 0x800 : end;
      for (std::uintptr_t at = begin; at + sizeof(CRITICAL_SECTION) <= limit && found == 0; at += sizeof(void*))
        if (IsOwnedSectionAt(at, self)) found = at;
    }
  }
  // Unlocked only after both searches, since ownership is exactly what they test.
  functions.RtlUnlockHeap(heap);
  return reinterpret_cast<void*>(found);
}

namespace detail {

bool TryEnterHeapLock(void* heapLock) noexcept {
  return TryEnterCriticalSection(static_cast<CRITICAL_SECTION*>(heapLock)) != 0;
}

void LeaveHeapLock(void* heapLock) noexcept { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(heapLock)); }

}  // namespace detail
}  // namespace sb::diag
