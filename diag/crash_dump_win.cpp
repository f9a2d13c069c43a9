// Crash dumps on Windows: the debug-help library's MiniDumpWriteDump.
#include <windows.h>

#include <dbghelp.h>

#include "diag/crash_dump.h"
#include "diag/dbghelp_win.h"
#include "diag/debug_help.h"
#include "error/exception_pointers_def.h"
#include "diag/lock_guards.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {
namespace {
// Leaves the guarded part of a dump that cannot be written safely.
struct TGiveUp {};
}  // namespace

const char* DumpNameFormat = "Dumps\\%s_%s_%04hd_%02hd_%02hd_%02hd_%02hd_%02hd_%03hd.dmp";

bool WriteMiniDumpFile(const std::string& path, const sb::ExceptionPointers* pointers, std::uint32_t dumpFlags,
                       std::uint32_t threadId) {
  if (!LoadDebugHelp()) return false;
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ReleaseDebugHelp();
    return false;
  }
  bool written = false;
  try {
    TScopedLock lock(DebugHelpLock());
    // The system locks first: the loader lock only if it is free at once, and no dump at all when
    // one of the three is not obtained, rather than a deadlock with the thread that holds it.
    const TLoaderLockGuard loader;
    if (!loader.locked) throw TGiveUp();
    const TPebLockGuard environment;
    if (!environment.locked) throw TGiveUp();
    const THeapLockGuard heap;
    if (!heap.locked) throw TGiveUp();
    if (const detail::TDbgHelpTable* fn = detail::DbgHelp()) {
      MINIDUMP_EXCEPTION_INFORMATION information;
      information.ThreadId = threadId;
      information.ExceptionPointers = const_cast<EXCEPTION_POINTERS*>(pointers);
      information.ClientPointers = TRUE;
      written = fn->MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                      static_cast<MINIDUMP_TYPE>(dumpFlags), pointers != nullptr ? &information : nullptr,
                                      nullptr, nullptr) != FALSE;
    }
  } catch (...) {
    written = false;
  }
  CloseHandle(file);
  ReleaseDebugHelp();
  return written;
}

namespace detail {

std::string ReadExecutableModuleName() {
  char path[260];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return {};
  std::string name(path, length);
  if (const auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

const std::string& ExecutableModuleName() {
  static const std::string name = ReadExecutableModuleName();
  return name;
}

SYSTEMTIME LocalTimeNow() noexcept {
  SYSTEMTIME time;
  GetLocalTime(&time);
  return time;
}

void CreateDumpFolder(const std::string& path) noexcept {
  const auto slash = path.find_last_of('\\');
  if (slash == std::string::npos || slash == 0) return;
  char folder[260];
  if (slash >= sizeof folder) return;
  path.copy(folder, slash);
  folder[slash] = '\0';
  CreateDirectoryA(folder, nullptr);
}

}  // namespace detail
}  // namespace sb::diag
