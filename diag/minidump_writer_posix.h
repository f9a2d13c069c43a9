// Inside the Linux diagnostics: our writer of minidump files.
//
// The file holds the thread list (every thread that answers within a bound, with its registers
// and the live part of its stack), the module list (each mapped ELF image with its build id, so a
// debugger finds the matching files), the memory list of those stacks, the system and process
// information, the exception (when there is one), and the Linux extension streams with
// /proc/cpuinfo, /proc/self/status, /proc/self/maps, /proc/self/auxv, /proc/self/cmdline and
// /etc/lsb-release. A debugger such as lldb opens it with its core-file option.
//
// The writer allocates nothing: its tables are static (it runs under the debug-help lock, one dump
// at a time), files are copied through a buffer on the stack, and stacks are written straight from
// memory while their threads wait (diag/thread_park_posix.h).
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace sb::diag::detail {

struct TDumpException {
  std::uint32_t Code = 0;  // written as the exception code: the signal number on Linux
  std::uint32_t Flags = 0;
  std::uint64_t Address = 0;
  std::uint32_t ParameterCount = 0;
  std::uint64_t Parameters[15] = {};
  const ucontext_t* Context = nullptr;  // the registers at the exception; none: the thread's own
};

// Writes the dump to `fd` (open for writing, empty). `exceptionThread` is the thread the exception
// belongs to (listed first); `exception` may be null (no exception stream). The caller holds the
// debug-help lock. True when the file was written completely.
[[nodiscard]] bool WriteMinidump(int fd, const TDumpException* exception, pid_t exceptionThread) noexcept;

// The signal that stands for a Win32 exception code in a Linux dump (SIGSEGV for an access
// violation or a stack overflow, SIGFPE, SIGILL, SIGBUS, SIGTRAP); 0 for a code without one, such as
// a thrown object's (a debugger then shows the exception's thread without a signal).
std::uint32_t SignalForExceptionCode(std::uint32_t code) noexcept;

}  // namespace sb::diag::detail
