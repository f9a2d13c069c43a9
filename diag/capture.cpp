#include "diag/capture.h"

#include "diag/crash_dump.h"
#include "diag/debug_help.h"
#include "diag/stack.h"
#include "error/diagnostics.h"
#include "error/exceptions.h"

namespace sb::diag {
namespace {

std::string WriteCrashDumpOperation(const sb::ExceptionPointers* pointers, std::uint32_t dumpFlags,
                                    std::uint32_t threadId) {
  try {
    return WriteCrashDump(pointers, dumpFlags, threadId);
  } catch (...) {
    return {};
  }
}

const sb::error::DiagnosticOperations kOperations = [] {
  sb::error::DiagnosticOperations operations;
  operations.LoadDebugHelp = [] { return LoadDebugHelp(); };
  operations.ReleaseDebugHelp = [] { ReleaseDebugHelp(); };
  operations.RecordStack = RecordStack;
  operations.WriteCrashDump = WriteCrashDumpOperation;
  return operations;
}();

}  // namespace

__attribute__((noinline)) void RecordStack(EGeneric& exception, const sb::ProcessorContext* context, int skip) {
  TStackTrace trace;
  CaptureStack(trace, context, nullptr, context != nullptr || skip < 0 ? 0 : static_cast<std::size_t>(skip),
               kMaxStackFrames);
  std::uintptr_t fault = FirstOwnFrame(trace.Addresses, trace.Count);
  if (fault == 0 && context != nullptr) fault = InstructionPointerOf(context);
  if (fault != 0) {
    exception.SetProperty("ModuleName", _value_t(ModuleNameOf(fault)));
    exception.SetProperty("AddressName", _value_t(AddressName(fault)));
  }
  if (trace.Count > 0) exception.SetProperty("Stack", _value_t(StackText(trace)));
}

void InstallDiagnosticOperations() noexcept {
  // A program that writes dumps reads its own name now, while nothing is in trouble; with the dump
  // switches off there will be no dump and nothing is read.
  if (DumpOnException || DumpOnStructuredException) {
    try {
      detail::ExecutableModuleName();
    } catch (...) {
      // Read again by the first dump.
    }
  }
  sb::error::SetDiagnosticOperations(&kOperations);
}

}  // namespace sb::diag
