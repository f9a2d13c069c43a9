// Crash dumps on Linux: our own minidump writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "diag/crash_dump.h"
#include "diag/debug_help.h"
#include "diag/minidump_writer_posix.h"
#include "error/exception_pointers_def.h"

namespace sb::diag {

const char* DumpNameFormat = "Dumps/%s_%s_%04hd_%02hd_%02hd_%02hd_%02hd_%02hd_%03hd.dmp";

namespace {

// Creates the dump file at `path`; -1 when it is not created. Its folder must be this user's own
// and writable by nobody else: in a shared current folder another user could have made "Dumps"
// to receive the dumps, or could swap names in it. The file is created new and never through a
// link: whatever already has its name, a planted link to another file included, stays untouched.
int CreateDumpFile(const std::string& path) noexcept {
  const auto slash = path.find_last_of('/');
  char folder[PATH_MAX] = ".";
  const char* name = path.c_str();
  if (slash != std::string::npos) {
    const std::size_t length = slash == 0 ? 1 : slash;
    if (length >= sizeof folder) return -1;
    path.copy(folder, length);
    folder[length] = '\0';
    name = path.c_str() + slash + 1;
  }
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat info {};
  int fd = -1;
  if (fstat(dir, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  close(dir);
  return fd;
}

}  // namespace

bool WriteMiniDumpFile(const std::string& path, const sb::ExceptionPointers* pointers, std::uint32_t,
                       std::uint32_t threadId) {
  // The file is written by our own code, so unlike on Windows a missing debug-help library does
  // not keep the dump from being written; the registration keeps the library's state steady.
  const bool registered = LoadDebugHelp();
  bool written = false;
  const int fd = CreateDumpFile(path);
  if (fd >= 0) {
    written = detail::WriteUnderSystemLocks([&] {
      detail::TDumpException exception;
      const detail::TDumpException* described = nullptr;
      if (pointers != nullptr && pointers->ExceptionRecord != nullptr) {
        const sb::ExceptionRecord& record = *pointers->ExceptionRecord;
        exception.Code = detail::SignalForExceptionCode(record.ExceptionCode);
        exception.Flags = record.ExceptionFlags;
        exception.Address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
        exception.ParameterCount = record.NumberParameters > 15 ? 15 : record.NumberParameters;
        for (std::uint32_t i = 0; i < exception.ParameterCount; ++i)
          exception.Parameters[i] = record.ExceptionInformation[i];
        exception.Context = pointers->ContextRecord;
        described = &exception;
      }
      return detail::WriteMinidump(fd, described, static_cast<pid_t>(threadId));
    });
    close(fd);
  }
  if (registered) ReleaseDebugHelp();
  return written;
}

namespace detail {

std::string ReadExecutableModuleName() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  path[length] = '\0';
  return ModuleNameFromPath(path);
}

const std::string& ExecutableModuleName() {
  static const std::string name = ReadExecutableModuleName();
  return name;
}

SYSTEMTIME LocalTimeNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(parts.tm_year + 1900);
  time.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  time.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  time.wDay = static_cast<WORD>(parts.tm_mday);
  time.wHour = static_cast<WORD>(parts.tm_hour);
  time.wMinute = static_cast<WORD>(parts.tm_min);
  time.wSecond = static_cast<WORD>(parts.tm_sec);
  time.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
  return time;
}

void CreateDumpFolder(const std::string& path) noexcept {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  char folder[PATH_MAX];
  if (slash >= sizeof folder) return;
  path.copy(folder, slash);
  folder[slash] = '\0';
  mkdir(folder, 0700);
}

}  // namespace detail
}  // namespace sb::diag
