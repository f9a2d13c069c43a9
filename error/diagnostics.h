// Diagnostic switches of the exception family and the seam through which a newly built exception
// may record a stack or a crash dump.
//
// The switches are fixed for the life of the process and all off: building an exception then
// costs only its property list, loads no library and writes no file. The crash-diagnostics layer
// plugs its capture in through SetDiagnosticCaptureHook; the hook runs only when a switch that asks
// for a capture is on.
#pragma once

#include <cstdint>

inline constexpr bool StackOnException = false;
inline constexpr bool DumpOnException = false;
inline constexpr bool DumpOnStructuredException = false;
inline constexpr bool FirstChanceDiagnostics = false;
inline constexpr std::uint32_t DumpFlags = 0;

class EGeneric;

namespace sb::error {

// Records "MiniDump", "ModuleName", "AddressName" and "Stack" into `exception` as the switches say;
// `context` is the processor context of a throw, or null for the current point.
using DiagnosticCaptureHook = void (*)(EGeneric& exception, const void* context);

void SetDiagnosticCaptureHook(DiagnosticCaptureHook hook) noexcept;
DiagnosticCaptureHook GetDiagnosticCaptureHook() noexcept;

}  // namespace sb::error
