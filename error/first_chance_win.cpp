/*
 * Gives the first-chance machinery its Windows side. It registers FirstChanceHandler first in the
 * vectored handler chain, through kernel32 entry points looked up at run time, and backs the
 * thread slot with TLS. On 64-bit builds it also reads the run-time's thrown objects out of the
 * unwinder's own exception and unwinds their context back to the throw site. Other builds rely on
 * the throw hook's records, whose context is already the throw site's.
 */
#include <windows.h>
#include <cxxabi.h>
#include <unwind.h>

#include "error/diagnostics.h"
#include "error/exceptions.h"
#include "error/first_chance.h"

namespace {

#if defined(_WIN64)
// The C++ run-time's header in front of every thrown object (the C++ ABI's __cxa_exception), which
// ends with the unwinder's exception record; the thrown object follows it.
struct CxaException {
  // The field order has to match the run-time's header exactly, because FindGccThrow finds the
  // header by stepping back one whole struct from the end of unwindHeader.
  std::type_info* exceptionType;
  void (*exceptionDestructor)(void*);
  void (*unexpectedHandler)();
  void (*terminateHandler)();
  CxaException* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  _Unwind_Ptr catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};

// "GNUCC++\0": an exception object of this run-time, thrown (not rethrown from an exception_ptr).
constexpr _Unwind_Exception_Class kGnuCxxException = 0x474E5543432B2B00ull;

bool FindGccThrow(const EXCEPTION_RECORD& record, sb::error::detail::ThrownObject& thrown) {
  if (record.ExceptionCode != sb::kExceptionGccThrow || record.NumberParameters < 1 ||
      record.ExceptionInformation[0] == 0)
    return false;
  auto* unwind = reinterpret_cast<_Unwind_Exception*>(record.ExceptionInformation[0]);
  if (unwind->exception_class != kGnuCxxException) return false;
  // The thrown object starts right after unwindHeader, which ends the header, so stepping back one
  // CxaException from there lands on the header's start.
  const auto* header = reinterpret_cast<const CxaException*>(unwind + 1) - 1;
  // A rethrow: the run-time marks the caught exception with a negative handler count.
  if (header->handlerCount != 0) return false;
  thrown.object = unwind + 1;
  thrown.type = header->exceptionType;
  // A null type makes the record unusable, so it is treated as no thrown object.
  return thrown.type != nullptr;
}
#endif

// Adapts FirstChanceHandler to the system's handler calling convention; its answer is always to go
// on searching.
LONG CALLBACK VectoredEntry(EXCEPTION_POINTERS* pointers) { return FirstChanceHandler(pointers); }

using AddHandlerFunction = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
using RemoveHandlerFunction = ULONG(WINAPI*)(PVOID);

template <class Function>
Function LookUp(HMODULE module, const char* name) {
  // A null module yields null, so the constructor then registers nothing.
  return module != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
                           : nullptr;
}

}  // namespace

namespace sb::error {

TVectoredHandler::TVectoredHandler() {
  const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  const auto add = LookUp<AddHandlerFunction>(kernel32, "AddVectoredExceptionHandler");
  const auto remove = LookUp<RemoveHandlerFunction>(kernel32, "RemoveVectoredExceptionHandler");
  // Registration needs both entry points, so the destructor can always remove what was added; the
  // first argument 1 asks to be called before handlers already registered.
  if (add != nullptr && remove != nullptr) handle_ = add(1, &VectoredEntry);
  // Reports the outcome either way, so the diagnostics layer sees false when nothing could be
  // registered.
  SetFirstChanceHandlerInstalled(handle_ != nullptr);
}

TVectoredHandler::~TVectoredHandler() {
  if (handle_ == nullptr) return;
  // The flag is cleared before removal, so the handler is not reported as installed while it is
  // being removed.
  SetFirstChanceHandlerInstalled(false);
  const auto remove = LookUp<RemoveHandlerFunction>(GetModuleHandleA("kernel32.dll"), "RemoveVectoredExceptionHandler");
  if (remove != nullptr) remove(handle_);
  handle_ = nullptr;
}

TVectoredHandler& VectoredHandler() {
  static TVectoredHandler handler;
  return handler;
}

TThreadSlot::TThreadSlot() {
  const DWORD index = TlsAlloc();
  // TlsAlloc sets the system's last error on failure, which ThrowLastError then raises.
  if (index == TLS_OUT_OF_INDEXES) ThrowLastError();
  index_ = index;
}

TThreadSlot::~TThreadSlot() { TlsFree(static_cast<DWORD>(index_)); }

void* TThreadSlot::Get() const noexcept { return TlsGetValue(static_cast<DWORD>(index_)); }

void TThreadSlot::Set(void* value) noexcept { TlsSetValue(static_cast<DWORD>(index_), value); }

namespace detail {

bool FindThrownObject(const sb::ExceptionPointers* pointers, ThrownObject& thrown) {
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
#if defined(_WIN64)
  // The unwinder's own record is tried first, then a throw-hook record.
  if (FindGccThrow(record, thrown)) return true;
#endif
  return FindHookedThrow(record, thrown);
}

const sb::ProcessorContext* ThrowSiteContext(const sb::ExceptionPointers* pointers, sb::ProcessorContext& scratch) {
  if (pointers == nullptr || pointers->ContextRecord == nullptr) return nullptr;
#if defined(_WIN64)
  // Hooked records and faults already carry the context of the point where they arose.
  if (pointers->ExceptionRecord->ExceptionCode != sb::kExceptionGccThrow) return pointers->ContextRecord;
  // Unwind from the raise inside the unwinder through __cxa_throw to its caller.
  scratch = *pointers->ContextRecord;
  const auto throwFunction = reinterpret_cast<DWORD64>(&abi::__cxa_throw);
  // At most 16 frames are unwound; a zero instruction pointer ends the walk early.
  for (int frame = 0; frame < 16 && scratch.Rip != 0; ++frame) {
    DWORD64 imageBase = 0;
    const PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(scratch.Rip, &imageBase, nullptr);
    // Tested before unwinding: once the frame being unwound is __cxa_throw itself, the unwind
    // leaves scratch at its caller, which is the throw site.
    const bool leavingThrow = function != nullptr && imageBase + function->BeginAddress == throwFunction;
    if (function == nullptr) {
      // A frame with no function entry (a leaf) has its return address at the stack top, so it is
      // popped by hand.
      scratch.Rip = *reinterpret_cast<const DWORD64*>(scratch.Rsp);
      scratch.Rsp += sizeof(DWORD64);
    } else {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, scratch.Rip, function, &scratch, &handlerData, &establisher,
                       nullptr);
    }
    if (leavingThrow) return &scratch;
  }
  // When __cxa_throw's frame is not reached within the limit, the raise's own context is returned.
  return pointers->ContextRecord;
#else
  (void)scratch;
  return pointers->ContextRecord;
#endif
}

}  // namespace detail
}  // namespace sb::error
