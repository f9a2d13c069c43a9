/*
 * Turns a structured exception's code and record into the properties of an EStructuredException.
 * StructuredExceptionText gives readable text for known codes and an empty string for any other.
 * The three-argument constructor sets Text (only when that text is not empty), Code, Address and
 * up to fifteen record parameters, then captures diagnostics for the given thread and moves Stack
 * to the end. The two-argument constructor passes the calling thread's id, and
 * EStackOverflowException fixes the code to a stack overflow.
 */
#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "error/diagnostics.h"
#include "error/exception_pointers_def.h"
#include "error/exceptions.h"
#include "platform/current_thread.h"

namespace {

// Addresses and record parameters as property values: pointer-sized signed integers.
_value_t AddressValue(std::uintptr_t value) {
  // On a 32-bit target the value is narrowed through int32_t, so an address at or above 0x80000000
  // is stored as a negative int.
  if constexpr (sizeof(std::uintptr_t) == sizeof(std::int32_t)) {
    return _value_t(static_cast<int>(static_cast<std::int32_t>(value)));
  } else {
    return _value_t(static_cast<std::int64_t>(value));
  }
}

}  // namespace

std::string StructuredExceptionText(std::uint32_t code, const sb::ExceptionRecord* record) {
  switch (code) {
    case sb::kExceptionAccessViolation: {
      // Fewer than two parameters, or no record, gives kind 0 and address 0, which reads "Access
      // Violation (read from 0x0)".
      const bool hasParameters = record != nullptr && record->NumberParameters >= 2;
      const std::uintptr_t kind = hasParameters ? record->ExceptionInformation[0] : 0;
      const std::uintptr_t address = hasParameters ? record->ExceptionInformation[1] : 0;
      char buffer[64];
      // Any nonzero kind is reported as a write. The longest text on a 64-bit target is 46
      // characters, which fits the buffer.
      std::snprintf(buffer, sizeof buffer, "Access Violation (%s 0x%" PRIxPTR ")",
                    kind != 0 ? "write to" : "read from", address);
      return buffer;
    }
    case sb::kExceptionDatatypeMisalignment: return "Datatype Misalignment";
    case sb::kExceptionBreakpoint: return "Breakpoint";
    case sb::kExceptionSingleStep: return "Debugger Exception";
    case sb::kExceptionInPageError: return "Page Fault";
    case sb::kExceptionNoMemory: return "No Memory";
    case sb::kExceptionIllegalInstruction: return "Illegal Instruction";
    case sb::kExceptionNoncontinuable: return "Noncontinuable Exception";
    case sb::kExceptionInvalidDisposition: return "Invalid Disposition";
    case sb::kExceptionArrayBoundsExceeded: return "Array Bounds Exceeded";
    case sb::kExceptionFloatDenormalOperand:
    case sb::kExceptionFloatDivideByZero:
    case sb::kExceptionFloatInexactResult:
    case sb::kExceptionFloatInvalidOperation:
    case sb::kExceptionFloatOverflow:
    case sb::kExceptionFloatStackCheck:
    case sb::kExceptionFloatUnderflow:
    case sb::kExceptionFloatMultipleFaults:
    case sb::kExceptionFloatMultipleTraps: return "FPU Error";
    case sb::kExceptionIntegerDivideByZero: return "Divide by Zero";
    case sb::kExceptionIntegerOverflow: return "Integer Overflow";
    case sb::kExceptionPrivilegedInstruction: return "Privileged Instruction";
    case sb::kExceptionStackOverflow: return "Stack Overflow";
    // An unknown code gives an empty text, so the constructor adds no Text property for it.
    default: return std::string();
  }
}

EStructuredException::EStructuredException() : EGeneric(false) {}

// The fault is attributed to the thread that builds the exception.
EStructuredException::EStructuredException(std::uint32_t code, const sb::ExceptionPointers* pointers)
    : EStructuredException(code, pointers, sb::platform::CurrentThreadId()) {}

EStructuredException::EStructuredException(std::uint32_t code, const sb::ExceptionPointers* pointers,
                                           std::uint32_t threadId)
    : EGeneric(false) {
  const sb::ExceptionRecord* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  std::string text = StructuredExceptionText(code, record);
  if (!text.empty()) SetProperty("Text", std::move(text));
  // The code is stored as a signed int, so a code with its top bit set becomes negative.
  SetProperty("Code", static_cast<int>(code));
  // Without a record, Address is 0.
  SetProperty("Address", AddressValue(record != nullptr ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0));
  if (record != nullptr) {
    // However large NumberParameters claims to be, at most fifteen entries are read.
    const std::uint32_t count = record->NumberParameters < 15 ? record->NumberParameters : 15;
    for (std::uint32_t i = 0; i < count; ++i) {
      const char name[] = {'P', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r', static_cast<char>('0' + i), '\0'};
      AppendProperty(Property(name, AddressValue(record->ExceptionInformation[i])));
    }
  }
  // Diagnostics are captured after the parameters, and then Stack is moved so it always comes
  // after them.
  sb::error::CaptureStructuredDiagnostics(*this, pointers, threadId);
  MovePropertyLast("Stack");
}

EStackOverflowException::EStackOverflowException() = default;

// The code is always the stack-overflow code; only the record and the thread vary.
EStackOverflowException::EStackOverflowException(const sb::ExceptionPointers* pointers, std::uint32_t threadId)
    : EStructuredException(sb::kExceptionStackOverflow, pointers, threadId) {}
