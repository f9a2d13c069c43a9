// Crash dumps on Windows: the debug-help library's MiniDumpWriteDump.
#include <windows.h>

#include <dbghelp.h>

#include "diag/crash_dump.h"
#include "diag/dbghelp_win.h"
#include "diag/debug_help.h"
#include "error/exception_pointers_def.h"

namespace sb::diag {

// The fields are, in order, the module name, the dump kind, then the local time's year, month,
// day, hour, minute, second and milliseconds. A crash at 13:07:42.015 thus gives a name such as
// app_C0000005_2018_02_15_13_07_42_015.dmp. The sixth character is the folder separator that the
// tests read.
const char* DumpNameFormat = "Dumps\\%s_%s_%04hd_%02hd_%02hd_%02hd_%02hd_%02hd_%03hd.dmp";

bool WriteMiniDumpFile(const std::string& path, const sb::ExceptionPointers* pointers, std::uint32_t dumpFlags,
                       std::uint32_t threadId) {
  // Every exit after a successful registration calls ReleaseDebugHelp exactly once.
  if (!LoadDebugHelp()) return false;
  // A new file: whatever already has the name (a file, or a link another user planted) stays as it is.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Nothing was written, so only the registration is undone.
    ReleaseDebugHelp();
    return false;
  }
  const bool written = detail::WriteUnderSystemLocks([&] {
    const detail::TDbgHelpTable* fn = detail::DbgHelp();
    if (fn == nullptr) return false;
    MINIDUMP_EXCEPTION_INFORMATION information;
    information.ThreadId = threadId;
    information.ExceptionPointers = const_cast<EXCEPTION_POINTERS*>(pointers);
    // The exception pointers are read as addresses in the dumped process, which is this one.
    information.ClientPointers = TRUE;
    return fn->MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                 static_cast<MINIDUMP_TYPE>(dumpFlags), pointers != nullptr ? &information : nullptr,
                                 nullptr, nullptr) != FALSE;
  });
  // The file is closed whether or not the write succeeded, so a failed write leaves the created
  // file behind.
  CloseHandle(file);
  ReleaseDebugHelp();
  return written;
}

namespace detail {

std::string ReadExecutableModuleName() {
  char path[260];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  // Zero means failure, and a length that fills the buffer means the path was cut, so no name is
  // given.
  if (length == 0 || length >= sizeof path) return {};
  std::string name(path, length);
  if (const auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  // For example, C:\bin\app.exe becomes app.exe after the folder is removed, then app.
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
  // Only the last folder level is created, and the result of CreateDirectoryA is ignored. For
  // Dumps\x.dmp the folder is Dumps, while a path without a separator, or one that starts with it,
  // creates nothing.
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
