// Diagnostic switches of the exception family, and the operations through which a newly built or
// thrown exception records a stack or a crash dump.
//
// Switches. A program chooses them once, when it is linked: a program that wants diagnostics
// defines the switch values in one of its own source files,
//
//   const sb::error::DiagnosticSwitches sb::error::ProgramDiagnosticSwitches{
//       .StackOnException = true, .FirstChanceDiagnostics = true};
//
// and every other program gets the library's own definition, with every switch off. The values
// are constants of the program's image, so they are fixed before the start-up begins and for the
// life of the process; nothing can change them at run time. signbridge-host defines none: with the
// switches off, building an exception costs only its property list, no library is loaded, no
// file is written, and the first-chance handler returns at once.
//
// Operations. The exception family decides when a stack or a dump is recorded; the
// crash-diagnostics layer (diag/) does the recording. It hands its operations over once, during
// the start-up, with SetDiagnosticOperations. Until then, or when an operation is missing, the
// step that needs it records nothing, exactly as when the debug-help library cannot be loaded.
#pragma once

#include <cstdint>
#include <string>

#include "error/exception_pointers.h"

class EGeneric;

namespace sb::error {

struct DiagnosticSwitches {
  // Exceptions record "ModuleName", "AddressName" and "Stack".
  bool StackOnException = false;
  // A crash dump is written for every EGeneric (when built, or when thrown while the first-chance
  // handler is installed) and its path stored as "MiniDump".
  bool DumpOnException = false;
  // A crash dump is written for every translated structured exception.
  bool DumpOnStructuredException = false;
  // The first-chance handler acts on thrown objects instead of passing every exception on at once.
  bool FirstChanceDiagnostics = false;
  // The minidump type flags given to the dump writer; 0 is the plain minidump.
  std::uint32_t DumpFlags = 0;
};

// The program's switch values (see above). The library's definition has every switch off.
extern const DiagnosticSwitches ProgramDiagnosticSwitches;

}  // namespace sb::error

// The switches by their own names, read-only.
inline const bool& StackOnException = sb::error::ProgramDiagnosticSwitches.StackOnException;
inline const bool& DumpOnException = sb::error::ProgramDiagnosticSwitches.DumpOnException;
inline const bool& DumpOnStructuredException = sb::error::ProgramDiagnosticSwitches.DumpOnStructuredException;
inline const bool& FirstChanceDiagnostics = sb::error::ProgramDiagnosticSwitches.FirstChanceDiagnostics;
inline const std::uint32_t& DumpFlags = sb::error::ProgramDiagnosticSwitches.DumpFlags;

namespace sb::error {

// The recording steps, filled in by the crash-diagnostics layer. Any pointer may be null.
struct DiagnosticOperations {
  // Registers one user of the debug-help library; true when it is usable. Every true answer is
  // matched by one ReleaseDebugHelp.
  bool (*LoadDebugHelp)() = nullptr;
  void (*ReleaseDebugHelp)() = nullptr;

  // Called with the library registered. Captures at most 64 return addresses, from `context` (a
  // processor context, ProcessorContext in error/exception_pointers.h) skipping nothing, or, when
  // `context` is null, from the calling point skipping the `skip` innermost frames; then stores
  // "ModuleName" and "AddressName" of the fault address (the first captured address outside the
  // skipped system modules, else the context's instruction pointer) and "Stack" (the stack text)
  // into `exception`, each only when there is something to store.
  void (*RecordStack)(EGeneric& exception, const ProcessorContext* context, int skip) = nullptr;

  // Writes a crash dump of the process, with the exception described by `pointers` (or none), the
  // minidump type `dumpFlags`, naming `threadId` as the thread of the exception. Returns the path
  // of the written file, or an empty string when none was written. Must not throw.
  std::string (*WriteCrashDump)(const ExceptionPointers* pointers, std::uint32_t dumpFlags,
                                std::uint32_t threadId) = nullptr;
};

// Hands the operations over; `operations` must live until the process ends (a static object).
// Meant for the start-up; null takes them away again.
void SetDiagnosticOperations(const DiagnosticOperations* operations) noexcept;
// The operations handed over, or an empty set.
const DiagnosticOperations& GetDiagnosticOperations() noexcept;

// Whether the first-chance handler is installed (error/first_chance.h). While it is, a newly built
// exception leaves its stack and its dump to the handler, which records them at the throw.
bool IsFirstChanceHandlerInstalled() noexcept;
void SetFirstChanceHandlerInstalled(bool installed) noexcept;

// The structured capture of a translated fault: with DumpOnStructuredException a dump for
// `pointers` naming `threadId` ("MiniDump"), with StackOnException the stack from the fault's
// context ("ModuleName", "AddressName", "Stack").
void CaptureStructuredDiagnostics(EGeneric& exception, const ExceptionPointers* pointers, std::uint32_t threadId);

}  // namespace sb::error
