// The process-wide objects of the runtime library and their start-up order.
//
// Before the entry function runs, one start-up object builds the library's process-wide objects
// in this order (each is a function-local static object, so exit destroys them in the reverse
// order):
//   1. the debug-help lock (a TMutex, sync/process_locks.h);
//   2. the debugger, error and console log streams with their writers (log/debug_stream.h);
//   3. the user locale of the string utilities (util/user_locale.h);
//   4. the performance-counter frequency (sync/timed_lock.h);
//   5. the process heap handle and the heap settings (util/process_settings.h);
//   6. the objects of the structured-exception translation (error/se_translator.h): the
//      stack-overflow lock, its builder-thread handle (empty) and its event, and the dump
//      exclusion list;
//   7. the stack skip list of the stack capture (diag/stack.h); this step also hands the crash
//      diagnostics' recording operations to the exception family (diag/capture.h), which calls
//      them only when a diagnostic switch asks for a capture;
//   8. the first-chance handler's thread-local re-entrancy slot and the handler's registration
//      (error/first_chance.h);
//   9. the entry points of the system lock guards and the process heap's lock (diag/lock_guards.h).
// The invalid-time constant of _time_t is a compile-time constant and needs no step.
//
// A failure to build a required object writes the library's exception text to standard error
// (never to standard output, which may be a protocol pipe) and ends the process.
//
// Link the target sb_runtime into a program to get this start-up; it brings the object that runs
// it, which a static library alone would leave out.
#pragma once

#include <string>
#include <vector>

namespace sb::runtime {

// Builds the process-wide objects in order. Runs once, from the start-up object; later calls do
// nothing.
void StartUp();

// The names of the steps in the order they ran (for diagnostics and tests).
const std::vector<std::string>& StartUpSteps();

}  // namespace sb::runtime
