// Crash dumps: minidump files of the running process, named after the module that failed, the kind
// of exception and the local time.
//
// Path: DumpNameFormat with the module name, the kind, and the local time's year, month, day,
// hour, minute, second and milliseconds, for example
//   Dumps/app_C0000005_2018_02_15_13_07_42_015.dmp      (Windows: Dumps\app_C0000005_...)
// relative to the current directory, whose "Dumps" folder is created when missing.
//
// Module name, first found of: the "ModuleName" of a thrown EGeneric; the module of the first own
// frame of the stack in the exception's context; the program's file name without directory and
// extension. Kind: "Dump" without an exception record; for a thrown object its type name ("C++"
// when it has none; the GCC run-time's throws on 64-bit Windows count as thrown objects too); otherwise the exception code in upper-case hexadecimal. "<", ">" and ":" are
// removed from the kind, so a template or namespaced type still gives a valid file name.
//
// Windows: the debug-help library's MiniDumpWriteDump, under the loader, environment-block and heap
// lock guards (given up when one is not obtained). Linux: our own writer of the same file format
// (diag/minidump_writer_posix.h); the exception code in the file is the signal's number, as a
// debugger expects of a Linux dump, and the dump type flags are not used. Files are readable by
// their owner only, are always new files (an existing file or link at the name is left alone and
// no dump is written), and go only into a folder that is the user's own and writable by nobody
// else; the main thread's stack is copied up to, not into, the argument and environment strings.
#pragma once

#include <cstdint>
#include <string>

#include "diag/lock_guards.h"
#include "error/exception_pointers.h"
#include "platform/win_time.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {

// The format of dump paths (arguments: module, kind, then seven 16-bit time parts).
extern const char* DumpNameFormat;

// Writes a dump for `pointers` (none: a dump of the current state without an exception record);
// `threadId` names the thread of the exception. Answers the path written, or "" when none was.
// Never throws.
std::string WriteCrashDump(const sb::ExceptionPointers* pointers, std::uint32_t dumpFlags, std::uint32_t threadId);

// Writes one dump to `path`; true when the file was written completely. False, with nothing
// written, when `path` exists (as a link too), and on Linux when its folder is another user's or
// writable by group or others.
[[nodiscard]] bool WriteMiniDumpFile(const std::string& path, const sb::ExceptionPointers* pointers, std::uint32_t dumpFlags,
                       std::uint32_t threadId);

namespace detail {

// The kind part of the name for `pointers` (before the removal of "<", ">" and ":").
std::string DumpKind(const sb::ExceptionPointers* pointers);
// Removes every "<", ">" and ":".
std::string CleanDumpKind(std::string kind);
// The path from `format`; "" when it does not fit into 259 characters (a cut name could lose its
// extension or meet another dump's name).
std::string FormatDumpPath(const char* format, const std::string& module, const std::string& kind,
                           const SYSTEMTIME& time);
// The program's own name: its file name without directory and extension. Read once (the start-up
// asks for it): on Windows asking the system takes the loader lock, which a dump must not wait for.
const std::string& ExecutableModuleName();
// The local time with milliseconds.
SYSTEMTIME LocalTimeNow() noexcept;
// Creates the folder part of `path` (before its last separator); errors are ignored.
void CreateDumpFolder(const std::string& path) noexcept;

// Runs `write` (which answers whether the dump was written) under the debug-help lock and the
// system's loader, environment-block and heap locks, taken in that order; false without running
// it when one of the three is not obtained at once (rather than a deadlock with the thread that
// holds it), and false when anything throws.
template <typename Write>
bool WriteUnderSystemLocks(Write write) noexcept {
  try {
    TScopedLock lock(DebugHelpLock());
    const TLoaderLockGuard loader;
    if (!loader.locked) return false;
    const TPebLockGuard environment;
    if (!environment.locked) return false;
    const THeapLockGuard heap;
    if (!heap.locked) return false;
    return write();
  } catch (...) {
    return false;
  }
}

}  // namespace detail
}  // namespace sb::diag
