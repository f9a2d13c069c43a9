// The description of a structured exception: its record (code, flags, address, parameters) and
// the processor context at the point where it was raised.
//
// Windows: the system's own EXCEPTION_RECORD, EXCEPTION_POINTERS and CONTEXT.
// Linux: a record of our own with the same fields and the same (Win32) exception codes, built by
// the fault handler from the signal (error/se_translator.h) or by the throw hook for a thrown
// object (error/first_chance.h); the context is the signal's ucontext_t.
#pragma once

#include <cstdint>

#ifdef _WIN32
struct _EXCEPTION_RECORD;
struct _EXCEPTION_POINTERS;
struct _CONTEXT;
namespace sb {
using ExceptionRecord = ::_EXCEPTION_RECORD;
using ExceptionPointers = ::_EXCEPTION_POINTERS;
using ProcessorContext = ::_CONTEXT;
}  // namespace sb
#else
struct ucontext_t;
namespace sb {
using ProcessorContext = ::ucontext_t;

inline constexpr std::uint32_t kExceptionMaximumParameters = 15;

struct ExceptionRecord {
  std::uint32_t ExceptionCode = 0;
  std::uint32_t ExceptionFlags = 0;
  sb::ExceptionRecord* NestedRecord = nullptr;
  void* ExceptionAddress = nullptr;
  std::uint32_t NumberParameters = 0;
  std::uintptr_t ExceptionInformation[kExceptionMaximumParameters] = {};
};

struct ExceptionPointers {
  sb::ExceptionRecord* ExceptionRecord = nullptr;
  ProcessorContext* ContextRecord = nullptr;
};
}  // namespace sb
#endif

namespace sb {

// Exception codes (the system's values on every platform).
inline constexpr std::uint32_t kExceptionDatatypeMisalignment = 0x80000002u;
inline constexpr std::uint32_t kExceptionBreakpoint = 0x80000003u;
inline constexpr std::uint32_t kExceptionSingleStep = 0x80000004u;
inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005u;
inline constexpr std::uint32_t kExceptionInPageError = 0xC0000006u;
inline constexpr std::uint32_t kExceptionNoMemory = 0xC0000017u;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001Du;
inline constexpr std::uint32_t kExceptionNoncontinuable = 0xC0000025u;
inline constexpr std::uint32_t kExceptionInvalidDisposition = 0xC0000026u;
inline constexpr std::uint32_t kExceptionArrayBoundsExceeded = 0xC000008Cu;
inline constexpr std::uint32_t kExceptionFloatDenormalOperand = 0xC000008Du;
inline constexpr std::uint32_t kExceptionFloatDivideByZero = 0xC000008Eu;
inline constexpr std::uint32_t kExceptionFloatInexactResult = 0xC000008Fu;
inline constexpr std::uint32_t kExceptionFloatInvalidOperation = 0xC0000090u;
inline constexpr std::uint32_t kExceptionFloatOverflow = 0xC0000091u;
inline constexpr std::uint32_t kExceptionFloatStackCheck = 0xC0000092u;
inline constexpr std::uint32_t kExceptionFloatUnderflow = 0xC0000093u;
inline constexpr std::uint32_t kExceptionIntegerDivideByZero = 0xC0000094u;
inline constexpr std::uint32_t kExceptionIntegerOverflow = 0xC0000095u;
inline constexpr std::uint32_t kExceptionPrivilegedInstruction = 0xC0000096u;
inline constexpr std::uint32_t kExceptionStackOverflow = 0xC00000FDu;
inline constexpr std::uint32_t kExceptionFloatMultipleFaults = 0xC00002B4u;
inline constexpr std::uint32_t kExceptionFloatMultipleTraps = 0xC00002B5u;

// A thrown C++ object, in the form the throw hooks describe it (error/first_chance.h).
inline constexpr std::uint32_t kExceptionThrownObject = 0xE06D7363u;
// A throw of the GCC run-time's own unwinder on 64-bit Windows.
inline constexpr std::uint32_t kExceptionGccThrow = 0x20474343u;

// The record flag of an exception that cannot be continued.
inline constexpr std::uint32_t kExceptionNoncontinuableFlag = 1;

}  // namespace sb
