#include <windows.h>
#include <process.h>

#include <memory>
#include <mutex>

#include "error/exception_pointers_def.h"
#include "error/exceptions.h"
#include "error/se_translator.h"
#include "sync/handle.h"

namespace {

// What a thread with a translator keeps: its translator, and the fault being translated (copied
// out of the system's exception dispatch, whose frames the translation leaves behind).
struct ThreadTranslation {
  SeTranslatorFunction translator = nullptr;
  bool translating = false;
  EXCEPTION_RECORD record{};
  CONTEXT context{};
};

// The thread-local slot that leads the vectored handler to the thread's ThreadTranslation.
class TranslationSlot {
 public:
  TranslationSlot() : index_(TlsAlloc()) {
    if (index_ == TLS_OUT_OF_INDEXES) ThrowLastError();
  }
  TranslationSlot(const TranslationSlot&) = delete;
  TranslationSlot& operator=(const TranslationSlot&) = delete;
  ~TranslationSlot() { TlsFree(index_); }

  ThreadTranslation* Get() const noexcept { return static_cast<ThreadTranslation*>(TlsGetValue(index_)); }
  void Set(ThreadTranslation* state) noexcept { TlsSetValue(index_, state); }

 private:
  DWORD index_;
};

TranslationSlot& Slot() {
  static TranslationSlot slot;
  return slot;
}

// Owns the thread's ThreadTranslation and clears the slot when the thread ends.
struct ThreadTranslationOwner {
  std::unique_ptr<ThreadTranslation> state;
  ~ThreadTranslationOwner() {
    if (state) Slot().Set(nullptr);
  }
};
thread_local ThreadTranslationOwner t_owner;

bool IsTranslated(DWORD code) {
  if ((code & 0x20000000u) != 0) return false;  // an application's own code, thrown objects included
  if ((code & 0xC0000000u) == 0xC0000000u) return true;
  return code == sb::kExceptionDatatypeMisalignment || code == sb::kExceptionBreakpoint ||
         code == sb::kExceptionSingleStep;
}

}  // namespace

// Called by the trampoline below, on the faulting thread's stack as if the faulting instruction
// had called it: hands the copied fault to the thread's translator, which throws.
extern "C" [[noreturn]] void SbTranslatePendingFault() {
  ThreadTranslation& state = *Slot().Get();
  EXCEPTION_POINTERS pointers{&state.record, &state.context};
  const SeTranslatorFunction translator = state.translator;
  struct Done {
    ThreadTranslation& state;
    ~Done() { state.translating = false; }
  } done{state};
  if (translator != nullptr) translator(state.record.ExceptionCode, &pointers);
  // A translator that returns leaves the fault without an exception to throw.
  throw EStructuredException(state.record.ExceptionCode, &pointers);
}

extern "C" void SbFaultTrampoline();

// The trampoline: entered with the faulting instruction's address + 1 as its return address and
// the stack pointer the faulting frame had, it keeps that frame intact for the unwinder, aligns the
// stack and calls SbTranslatePendingFault.
#if defined(_WIN64)
asm(R"(
  .text
  .globl SbFaultTrampoline
  .def SbFaultTrampoline; .scl 2; .type 32; .endef
  .seh_proc SbFaultTrampoline
SbFaultTrampoline:
  pushq %rbp
  .seh_pushreg %rbp
  movq %rsp, %rbp
  .seh_setframe %rbp, 0
  .seh_endprologue
  andq $-16, %rsp
  subq $32, %rsp
  call SbTranslatePendingFault
  ud2
  .seh_endproc
)");
#else
asm(R"(
  .text
  .globl _SbFaultTrampoline
  .def _SbFaultTrampoline; .scl 2; .type 32; .endef
_SbFaultTrampoline:
  .cfi_startproc
  pushl %ebp
  .cfi_def_cfa_offset 8
  .cfi_offset %ebp, -8
  movl %esp, %ebp
  .cfi_def_cfa_register %ebp
  andl $-16, %esp
  call _SbTranslatePendingFault
  ud2
  .cfi_endproc
)");
#endif

namespace {

LONG CALLBACK TranslatorHandler(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (!IsTranslated(code)) return EXCEPTION_CONTINUE_SEARCH;
  ThreadTranslation* state = Slot().Get();
  if (state == nullptr || state->translator == nullptr || state->translating) return EXCEPTION_CONTINUE_SEARCH;
  state->translating = true;
  state->record = *pointers->ExceptionRecord;
  state->record.ExceptionRecord = nullptr;
  state->context = *pointers->ContextRecord;
  CONTEXT& context = *pointers->ContextRecord;
#if defined(_WIN64)
  context.Rsp -= sizeof(DWORD64);
  *reinterpret_cast<DWORD64*>(context.Rsp) = context.Rip + 1;
  context.Rip = reinterpret_cast<DWORD64>(&SbFaultTrampoline);
#else
  context.Esp -= sizeof(DWORD);
  *reinterpret_cast<DWORD*>(context.Esp) = context.Eip + 1;
  context.Eip = reinterpret_cast<DWORD>(&SbFaultTrampoline);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The vectored handler of the translators, registered last so that the first-chance handler sees
// every exception before it.
class TranslatorRegistration {
 public:
  TranslatorRegistration() : handle_(AddVectoredExceptionHandler(0, &TranslatorHandler)) {
    if (handle_ == nullptr) ThrowLastError();
  }
  TranslatorRegistration(const TranslatorRegistration&) = delete;
  TranslatorRegistration& operator=(const TranslatorRegistration&) = delete;
  ~TranslatorRegistration() { RemoveVectoredExceptionHandler(handle_); }

 private:
  void* handle_;
};

void EnsureHandlerInstalled() { static TranslatorRegistration registration; }

unsigned __stdcall RunBuilder(void*) {
  sb::error::detail::RunStackOverflowBuilder();
  return 0;
}

// The lowest address of the calling thread's stack reservation.
std::uintptr_t StackReservationBase() {
  MEMORY_BASIC_INFORMATION region{};
  const volatile char here = 0;
  VirtualQuery(const_cast<const char*>(&here), &region, sizeof region);
  return reinterpret_cast<std::uintptr_t>(region.AllocationBase);
}

}  // namespace

namespace sb::error {

SeTranslatorFunction SetThreadSeTranslator(SeTranslatorFunction translator) {
  ThreadTranslation* state = Slot().Get();
  if (translator != nullptr) {
    EnsureHandlerInstalled();
    if (state == nullptr) {
      t_owner.state = std::make_unique<ThreadTranslation>();
      state = t_owner.state.get();
      Slot().Set(state);
      // Where the system honours it, leave room for the translation after a stack overflow.
      ULONG guarantee = 64 * 1024;
      SetThreadStackGuarantee(&guarantee);
    }
  }
  if (state == nullptr) return nullptr;
  const SeTranslatorFunction previous = state->translator;
  state->translator = translator;
  return previous;
}

namespace detail {

void StartStackOverflowBuilder(THandle& handle) {
  handle.Attach(nullptr);
  const std::uintptr_t thread = _beginthreadex(nullptr, 0, &RunBuilder, nullptr, 0, nullptr);
  if (thread == 0) ThrowLastError();
  handle.Attach(reinterpret_cast<HANDLE>(thread));
}

}  // namespace detail
}  // namespace sb::error

bool ResetStackOverflow() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::uintptr_t page = system.dwPageSize;
  const std::uintptr_t base = StackReservationBase();
  // Nothing to do while the stack still has its guard page.
  for (std::uintptr_t at = base;;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) != sizeof region ||
        region.AllocationBase != reinterpret_cast<void*>(base))
      break;
    if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) != 0) return true;
    if (region.State == MEM_COMMIT) break;  // the lowest committed pages have no guard
    at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  }
  // Put the guard just below the page of the current stack pointer, as the system would.
  const volatile char here = 0;
  const std::uintptr_t guard = (reinterpret_cast<std::uintptr_t>(&here) & ~(page - 1)) - page;
  if (guard < base + 3 * page) return false;
  DWORD previous = 0;
  return VirtualAlloc(reinterpret_cast<void*>(guard), page, MEM_COMMIT, PAGE_READWRITE) != nullptr &&
         VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &previous) != 0;
}
