// The first-chance handler: sees every exception of the process before any handler of the program
// does, and for thrown objects records the throw site's stack into an EGeneric and writes a crash
// dump while the throwing frames still exist, as the diagnostic switches ask (error/diagnostics.h).
// It never handles an exception: it always lets the search go on. With FirstChanceDiagnostics off
// it returns at once, touching nothing.
//
// How the handler sees exceptions:
//  - Windows x64: a vectored exception handler, registered first; thrown objects of this
//    program's run-time arrive as the unwinder's own exception code (0x20474343) with the
//    unwinder's exception header as parameter.
//  - Windows x86 and Linux: the run-time's unwinder raises nothing the system could show, so a
//    throw hook (the run-time's __cxa_throw wrapped or interposed) describes each throw as a record
//    with code 0xE06D7363 and three parameters (a marker, the object, its std::type_info) and the
//    processor context of the throw site, and calls the handler before throwing. On Linux the hook
//    sees every throw of the program and of the libraries it loads; on Windows x86, every throw of
//    the program's own image. Rethrows are not shown again. The vectored handler of Windows x86
//    is registered as well, for faults.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "error/exception_pointers.h"

class EGeneric;

// What the handler answers: always "go on searching" (EXCEPTION_CONTINUE_SEARCH).
inline constexpr long kExceptionContinueSearch = 0;

long FirstChanceHandler(sb::ExceptionPointers* pointers);

// The EGeneric part of a thrown object, or null (a thrown object of another type, or not a thrown
// object at all).
EGeneric* GetThrownEGeneric(const sb::ExceptionPointers* pointers);
// The thrown object's type name as the platform prints it, without a leading "class " and then a
// leading "std::" ("bad_alloc", "EGeneric", "Holder<int>"); empty when there is none.
std::string GetThrownTypeName(const sb::ExceptionPointers* pointers);
// Whether the thrown object is of type `type` or has it as a public, non-virtual base.
bool IsThrownType(const sb::ExceptionPointers* pointers, const std::type_info& type);

namespace sb::error {

// The registration of the first-chance handler, built by the start-up (runtime/startup.h) and
// removed at exit. Installed() is what error/diagnostics.h's IsFirstChanceHandlerInstalled reports.
class TVectoredHandler {
 public:
  TVectoredHandler();
  TVectoredHandler(const TVectoredHandler&) = delete;
  TVectoredHandler& operator=(const TVectoredHandler&) = delete;
  ~TVectoredHandler();

  bool Installed() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// The process's registration. Windows: in every program; Linux and Windows x86: in the programs
// linked with the runtime's start-up (sb_runtime), which carry the throw hook.
TVectoredHandler& VectoredHandler();

// A thread-local slot holding one pointer per thread, null until set (Windows: TlsAlloc; Linux:
// a pthread key). Throws ESystemException when no slot can be had.
class TThreadSlot {
 public:
  TThreadSlot();
  TThreadSlot(const TThreadSlot&) = delete;
  TThreadSlot& operator=(const TThreadSlot&) = delete;
  ~TThreadSlot();

  void* Get() const noexcept;
  void Set(void* value) noexcept;

 private:
  std::uintptr_t index_ = 0;
};

// The first-chance handler's re-entrancy slot: non-null while the handler runs on that thread.
// Built by the start-up.
TThreadSlot& FirstChanceReentrancySlot();

namespace detail {

// A thrown object: its address and its type.
struct ThrownObject {
  void* object = nullptr;
  const std::type_info* type = nullptr;
};

// Reads the thrown object out of `pointers`; false when they do not describe a new throw that
// this program's run-time made.
[[nodiscard]] bool FindThrownObject(const sb::ExceptionPointers* pointers, ThrownObject& thrown);

// The thrown object of a record that a throw hook built (kThrowHookMarker in parameter 0); false
// for any other record.
[[nodiscard]] bool FindHookedThrow(const sb::ExceptionRecord& record, ThrownObject& thrown);

// The processor context of the throw site of the thrown object described by `pointers`: the
// record's own context where a throw hook built it, otherwise (64-bit Windows, where the throw is
// raised inside the run-time's unwinder) a copy unwound up to the caller of __cxa_throw, made in
// `scratch`. The record's context when that fails; null when it has none.
const sb::ProcessorContext* ThrowSiteContext(const sb::ExceptionPointers* pointers, sb::ProcessorContext& scratch);

// The marker in parameter 0 of the records that the throw hooks build.
inline constexpr std::uintptr_t kThrowHookMarker = 0x53424843;  // "SBHC"

}  // namespace detail
}  // namespace sb::error
