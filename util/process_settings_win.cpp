/*
 * Tunes the Windows heaps and allocates COM strings from the process heap. ApplyHeapSettings
 * switches the process heap and the C runtime's heap to the low-fragmentation mode on XP or later,
 * then sets the msvcrt small-block threshold. Each entry point is looked up at run time, and a
 * missing one skips only its own step.
 */
#include "util/process_settings.h"

#include <windows.h>
#include <malloc.h>

#include <cstring>

namespace {
HANDLE ProcessHeap() {
  // The handle is fetched on first use and reused, so every COM string comes from the same heap.
  static const HANDLE heap = GetProcessHeap();
  return heap;
}
}  // namespace

bool IsWindowsXpOrLater() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info)) return false;
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
  // XP is NT 5.1, so 5.0 is refused and 6.x or higher accepted.
  return info.dwMajorVersion > 5 || (info.dwMajorVersion == 5 && info.dwMinorVersion >= 1);
}

void ApplyHeapSettings() {
  if (IsWindowsXpOrLater()) {
    HANDLE heaps[] = {ProcessHeap(), reinterpret_cast<HANDLE>(_get_heap_handle())};
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
      using SetInfo = BOOL(WINAPI*)(HANDLE, HEAP_INFORMATION_CLASS, PVOID, SIZE_T);
      // Looked up rather than linked, so kernels without this export still load the program.
      if (auto set = reinterpret_cast<SetInfo>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "HeapSetInformation")))) {
        for (HANDLE heap : heaps) {
          ULONG low_fragmentation = 2;
          set(heap, HeapCompatibilityInformation, &low_fragmentation, sizeof low_fragmentation);
        }
      }
    }
  }
  if (HMODULE crt = GetModuleHandleW(L"msvcrt")) {
    using SetThreshold = int(__cdecl*)(size_t);
    if (auto set = reinterpret_cast<SetThreshold>(reinterpret_cast<void (*)()>(GetProcAddress(crt, "_set_sbh_threshold")))) set(0);
  }
}

OLECHAR* AllocComString(std::uint32_t bytes) {
  // HEAP_GENERATE_EXCEPTIONS raises an exception on failure instead of returning null, so the
  // block is used unchecked. Bytes 5 gives an 11-byte block: count at 0, data from 4, terminator
  // at 8.
  auto* block = static_cast<unsigned char*>(
      HeapAlloc(ProcessHeap(), HEAP_GENERATE_EXCEPTIONS, std::size_t{bytes} + 6));
  std::memcpy(block, &bytes, sizeof bytes);
  const WORD zero = 0;
  std::memcpy(block + 4 + (bytes & ~std::uint32_t{1}), &zero, sizeof zero);
  return reinterpret_cast<OLECHAR*>(block + 4);
}
