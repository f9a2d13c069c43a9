// The throw hook of Linux programs: this program's definition of the C++ run-time's __cxa_throw,
// which every throw of the program and of the libraries it loads calls. It shows the throw to the
// first-chance handler (error/first_chance.h), when that is installed and acts, and then throws
// through the run-time's own __cxa_throw.
//
// Linked into the programs with the runtime's start-up (sb_runtime), which install the handler.
// This file is compiled with frame pointers, so that the hook can describe its caller, the throw
// site, as the processor context of the throw.
#include <dlfcn.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "error/diagnostics.h"
#include "error/exception_pointers_def.h"
#include "error/first_chance.h"

namespace {

using CxaThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

std::atomic<CxaThrowFunction> g_nextThrow{nullptr};
std::atomic<bool> g_installed{false};

[[noreturn]] void NoThrowFunction() {
  static const char message[] = "signbridge: the C++ run-time's __cxa_throw cannot be found\n";
  [[maybe_unused]] const auto written = write(STDERR_FILENO, message, sizeof message - 1);
  std::abort();
}

CxaThrowFunction NextThrow() {
  CxaThrowFunction next = g_nextThrow.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<CxaThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (next == nullptr) NoThrowFunction();
    g_nextThrow.store(next, std::memory_order_release);
  }
  return next;
}

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  if (g_installed.load(std::memory_order_relaxed) && FirstChanceDiagnostics) {
    // The context of the throw site: this frame's registers, moved on to its caller.
    ucontext_t context;
    getcontext(&context);
    auto** frame = static_cast<void**>(__builtin_frame_address(0));
    const auto returnAddress = reinterpret_cast<greg_t>(__builtin_return_address(0));
#if defined(__x86_64__)
    context.uc_mcontext.gregs[REG_RIP] = returnAddress;
    context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(frame + 2);
    context.uc_mcontext.gregs[REG_RBP] = reinterpret_cast<greg_t>(frame[0]);
#elif defined(__i386__)
    context.uc_mcontext.gregs[REG_EIP] = returnAddress;
    context.uc_mcontext.gregs[REG_ESP] = reinterpret_cast<greg_t>(frame + 2);
    context.uc_mcontext.gregs[REG_EBP] = reinterpret_cast<greg_t>(frame[0]);
#endif
    sb::ExceptionRecord record;
    record.ExceptionCode = sb::kExceptionThrownObject;
    record.ExceptionFlags = sb::kExceptionNoncontinuableFlag;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = 3;
    record.ExceptionInformation[0] = sb::error::detail::kThrowHookMarker;
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(object);
    record.ExceptionInformation[2] = reinterpret_cast<std::uintptr_t>(type);
    sb::ExceptionPointers pointers;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
    FirstChanceHandler(&pointers);
  }
  NextThrow()(object, type, destroy);
  NoThrowFunction();  // the run-time's __cxa_throw does not return
}

namespace sb::error {

// Linux: installing the handler switches the hook on; the next __cxa_throw is found at once, so
// that no throw has to look it up later.
TVectoredHandler::TVectoredHandler() {
  NextThrow();
  handle_ = reinterpret_cast<void*>(&__cxa_throw);
  g_installed.store(true);
  SetFirstChanceHandlerInstalled(true);
}

TVectoredHandler::~TVectoredHandler() {
  SetFirstChanceHandlerInstalled(false);
  g_installed.store(false);
  handle_ = nullptr;
}

TVectoredHandler& VectoredHandler() {
  static TVectoredHandler handler;
  return handler;
}

}  // namespace sb::error
