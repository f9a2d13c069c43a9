// The diagnostics of the exception family: recording a stack into an exception, and handing the
// recording operations to the exception family (error/diagnostics.h).
#pragma once

#include "error/exception_pointers.h"

class EGeneric;

namespace sb::diag {

// With the debug-help library registered: captures at most 64 addresses from `context` (skipping
// nothing) or from here (skipping `skip` frames, counted from inside the walker), then stores
// "ModuleName" and "AddressName" of the fault address (the first own frame, else the context's
// instruction pointer) and "Stack", each only when there is something to store.
void RecordStack(EGeneric& exception, const sb::ProcessorContext* context, int skip);

// Hands LoadDebugHelp, ReleaseDebugHelp, RecordStack and WriteCrashDump to the exception family.
// A step of the start-up (runtime/startup.h); with the diagnostic switches off they are never called,
// and the step itself reads nothing.
void InstallDiagnosticOperations() noexcept;

}  // namespace sb::diag
