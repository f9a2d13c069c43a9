// Naming and placing crash dumps; the platform files write them.
#include "diag/crash_dump.h"

#include <cstdio>
#include <exception>

#include "diag/debug_help.h"
#include "error/exception_pointers_def.h"
#include "diag/stack.h"
#include "diag/thrown_object.h"
#include "error/exceptions.h"

namespace sb::diag {
namespace {

constexpr std::size_t kPathBuffer = 260;

// Rule 1 of the module name: the "ModuleName" of a thrown EGeneric, when present and not empty.
std::string ThrownModuleName(const sb::ExceptionPointers* pointers) {
  const EGeneric* thrown = detail::ThrownEGeneric(pointers);
  if (thrown == nullptr) return {};
  const _value_t value = thrown->GetProperty("ModuleName");
  if (value.empty() || value.size() == 0) return {};
  return value.to_string();
}

// Rule 2: the module of the first own frame of the stack in the exception's context.
std::string ContextModuleName(const sb::ExceptionPointers* pointers) {
  if (pointers->ContextRecord == nullptr) return {};
  TStackTrace trace;
  CaptureStack(trace, pointers->ContextRecord, nullptr, 0, kMaxStackFrames);
  const std::uintptr_t own = FirstOwnFrame(trace.Addresses, trace.Count);
  return own != 0 ? ModuleNameOf(own) : std::string();
}

std::string BuildPath(const sb::ExceptionPointers* pointers, bool registered) {
  std::string module;
  std::string kind = "Dump";
  const SYSTEMTIME now = detail::LocalTimeNow();
  if (pointers != nullptr && pointers->ExceptionRecord != nullptr) {
    module = ThrownModuleName(pointers);
    if (module.empty() && registered) module = ContextModuleName(pointers);
    kind = detail::DumpKind(pointers);
  }
  if (module.empty()) module = detail::ExecutableModuleName();
  return detail::FormatDumpPath(DumpNameFormat, module, detail::CleanDumpKind(kind), now);
}

}  // namespace

std::string WriteCrashDump(const sb::ExceptionPointers* pointers, std::uint32_t dumpFlags, std::uint32_t threadId) {
  bool registered = false;
  std::string path;
  try {
    registered = LoadDebugHelp();
    path = BuildPath(pointers, registered);
    if (!path.empty()) {
      detail::CreateDumpFolder(path);
      if (!WriteMiniDumpFile(path, pointers, dumpFlags, threadId)) path.clear();
    }
  } catch (...) {
    path.clear();
  }
  if (registered) ReleaseDebugHelp();
  return path;
}

namespace detail {

std::string DumpKind(const sb::ExceptionPointers* pointers) {
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return "Dump";
  const std::uint32_t code = pointers->ExceptionRecord->ExceptionCode;
  // A thrown object: the compiler's code, or on 64-bit Windows the GCC run-time unwinder's own.
  if (code == sb::kExceptionThrownObject || code == sb::kExceptionGccThrow) {
    const std::string type = ThrownTypeName(pointers);
    return type.empty() ? "C++" : type;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(code));
  return buffer;
}

std::string CleanDumpKind(std::string kind) {
  std::string clean;
  for (const char c : kind)
    if (c != '<' && c != '>' && c != ':') clean += c;
  return clean;
}

std::string FormatDumpPath(const char* format, const std::string& module, const std::string& kind,
                           const SYSTEMTIME& time) {
  char buffer[kPathBuffer];
  // The format is a setting of the process (DumpNameFormat), not a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::snprintf(buffer, sizeof buffer, format, module.c_str(), kind.c_str(),
                                   static_cast<short>(time.wYear), static_cast<short>(time.wMonth),
                                   static_cast<short>(time.wDay), static_cast<short>(time.wHour),
                                   static_cast<short>(time.wMinute), static_cast<short>(time.wSecond),
                                   static_cast<short>(time.wMilliseconds));
#pragma GCC diagnostic pop
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace detail
}  // namespace sb::diag
