// The platform-independent parts of stack capture.
#include "diag/stack.h"

#include <algorithm>

#include "diag/debug_help.h"
#include "diag/lock_guards.h"
#include "error/exception_pointers_def.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"
#include "util/user_locale.h"
#include "value/time.h"

namespace sb::diag {

const std::string& StackSkipModules() {
  // The system's modules on Windows, then their Linux counterparts: the C library, the C++
  // run-time, the unwinder, the dynamic loader, the kernel's vDSO, and the sanitizer run-times that
  // stand in the throw path of a sanitized build.
  static const std::string modules =
      "kernel32;ntdll;nt;uc;MSVCR90D;MSVCR90;MSVCP90D;MSVCP90;KERNELBASE;"
      "libc;libm;libpthread;libstdc++;libgcc_s;ld-linux-x86-64;ld-linux;vdso;linux-vdso;libasan;libubsan";
  return modules;
}

__attribute__((noinline)) void CaptureStack(TStackTrace& trace, const void* context, void* thread, std::size_t skip,
                                            std::size_t max) {
  if (max > kMaxStackFrames) max = kMaxStackFrames;
  trace.Count = static_cast<std::uint32_t>(max);
  std::fill(trace.Addresses, trace.Addresses + kMaxStackFrames, std::uintptr_t{0});
  trace.Count = static_cast<std::uint32_t>(WalkStack(trace.Addresses, context, thread, skip, max));
}

namespace detail {

namespace {
std::string Lower(std::string text) {
  const TUserLocale& locale = UserLocale();
  for (char& c : text) c = locale.ToLower(c);
  return text;
}
}  // namespace

TSkipList::TSkipList(const std::string& list) {
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    entries_.push_back(Lower(list.substr(start, end - start)));
    start = end + 1;
  }
  std::sort(entries_.begin(), entries_.end());
}

bool TSkipList::Contains(const std::string& moduleName) const {
  return std::binary_search(entries_.begin(), entries_.end(), Lower(moduleName));
}

}  // namespace detail

std::uintptr_t FirstOwnFrame(const std::uintptr_t* addresses, std::size_t count) {
  if (!LoadDebugHelp()) return count == 0 ? 0 : addresses[0];
  std::uintptr_t found = 0;
  try {
    const detail::TSkipList skip(StackSkipModules());
    for (std::size_t i = 0; i < count; ++i) {
      if (!skip.Contains(ModuleNameOf(addresses[i]))) {
        found = addresses[i];
        break;
      }
    }
  } catch (...) {
    found = 0;
  }
  ReleaseDebugHelp();
  return found;
}

std::string StackText(const TStackTrace& trace) {
  std::string text;
  try {
    if (LoadDebugHelp()) {
      try {
        for (std::uint32_t i = 0; i < trace.Count && i < kMaxStackFrames; ++i)
          text = "\n-> " + AddressName(trace.Addresses[i]) + text;
      } catch (...) {
      }
      ReleaseDebugHelp();
    }
  } catch (...) {
  }
  return text;
}

__attribute__((noinline)) std::string CurrentStackText() {
  TStackTrace trace;
  CaptureStack(trace, nullptr, nullptr, 1, kMaxStackFrames);
  return StackText(trace);
}

std::string ContextStackText(const void* context, void* thread, std::size_t skip) {
  TStackTrace trace;
  CaptureStack(trace, context, thread, skip, kMaxStackFrames);
  return StackText(trace);
}

std::string ExceptionStackText(const sb::ExceptionPointers* pointers, void* thread, std::size_t skip) {
  return ContextStackText(pointers != nullptr ? pointers->ContextRecord : nullptr, thread, skip);
}

std::string SnapshotAllThreads() {
  TScopedLock lock(DebugHelpLock());
  if (!LoadDebugHelp()) return {};
  std::string text;
  try {
    // Held while other threads are stopped, so that none of them can own the loader or the heap
    // this thread is about to use; the snapshot goes on without them when they are not obtained.
    const TLoaderLockGuard loader;
    const THeapLockGuard heap;
    try {
      text = "Snapshot taked on " + _time_t::now().text() + "\n";
    } catch (...) {
    }
    detail::AppendThreadStacks(text);
  } catch (...) {
  }
  ReleaseDebugHelp();
  return text;
}

std::string detail::ThreadHeader(std::uint64_t id) {
  return "Thread " + std::to_string(id) + ": " + std::string(55, '-') + "\n";
}

}  // namespace sb::diag
