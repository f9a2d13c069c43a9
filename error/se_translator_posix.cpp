#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "error/exception_pointers_def.h"
#include "error/exceptions.h"
#include "error/se_translator.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "sync/handle.h"

#if !defined(__x86_64__) && !defined(__i386__)
#error "fault translation reads the x86 page-fault error code and instruction pointer"
#endif

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr std::size_t kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// Room for building an exception, with a stack walk and a dump when the switches ask for them, on
// the alternate stack; sanitizer builds need several times the stack of plain ones.
constexpr std::size_t kAlternateStackSize = 512 * 1024;
// How far below the lowest usable stack address a fault still counts as a stack overflow: a frame
// that steps over the guard in one go lands at most this far below it.
constexpr std::uintptr_t kOverflowReach = 256 * 1024;

[[noreturn]] void ThrowErrno(int err) {
  sb::platform::SetLastErrorFromErrno(err);
  ThrowLastError();
}

// What the handler needs to know about the faulting thread. Plain data, so that the handler reads
// it without running any initialisation.
struct ThreadFaultState {
  SeTranslatorFunction translator;
  std::uintptr_t stackLow;   // the lowest usable address of the thread's stack
  std::uintptr_t guardSize;  // the size of the guard area below it
};
constinit thread_local ThreadFaultState t_fault{};

// The dispositions in place before the handler was installed, by the index in kFaultSignals.
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_handlerInstalled{false};
std::mutex g_installMutex;

std::size_t SignalIndex(int signal) {
  for (std::size_t i = 0; i < kSignalCount; ++i)
    if (kFaultSignals[i] == signal) return i;
  return 0;
}

// The alternate signal stack of a thread with a translator, with an inaccessible page below it so
// that an overflow of the handler itself cannot write into other memory. Put back to the thread's
// previous alternate stack (or none) when the thread ends.
class TAlternateStack {
 public:
  TAlternateStack() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = kAlternateStackSize + page;
    void* block = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) ThrowErrno(errno);
    block_ = static_cast<char*>(block);
    if (mprotect(block_, page, PROT_NONE) != 0 || !Enable(page)) {
      const int err = errno;
      munmap(block_, size_);
      ThrowErrno(err);
    }
  }
  TAlternateStack(const TAlternateStack&) = delete;
  TAlternateStack& operator=(const TAlternateStack&) = delete;
  ~TAlternateStack() {
    t_fault.translator = nullptr;
    sigaltstack(&previous_, nullptr);
    munmap(block_, size_);
  }

 private:
  bool Enable(std::size_t page) {
    stack_t stack{};
    stack.ss_sp = block_ + page;
    stack.ss_size = size_ - page;
    return sigaltstack(&stack, &previous_) == 0;
  }

  char* block_ = nullptr;
  std::size_t size_ = 0;
  stack_t previous_{};
};
thread_local std::unique_ptr<TAlternateStack> t_alternateStack;

void PrepareThread() {
  if (t_alternateStack) return;
  pthread_attr_t attr;
  int err = pthread_getattr_np(pthread_self(), &attr);
  if (err != 0) ThrowErrno(err);
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  err = pthread_attr_getstack(&attr, &low, &size);
  if (err == 0) err = pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  if (err != 0) ThrowErrno(err);
  t_alternateStack = std::make_unique<TAlternateStack>();
  t_fault.stackLow = reinterpret_cast<std::uintptr_t>(low);
  t_fault.guardSize = guard;
}

bool IsStackOverflow(std::uintptr_t address) {
  const ThreadFaultState& state = t_fault;
  if (state.stackLow == 0) return false;
  const std::uintptr_t page = 4096;
  const std::uintptr_t reach = state.guardSize + kOverflowReach;
  const std::uintptr_t from = state.stackLow > reach ? state.stackLow - reach : 0;
  return address >= from && address < state.stackLow + page;
}

#if defined(__x86_64__)
std::uintptr_t InstructionPointer(const ucontext_t& context) { return context.uc_mcontext.gregs[REG_RIP]; }
std::uintptr_t PageFaultErrorCode(const ucontext_t& context) { return context.uc_mcontext.gregs[REG_ERR]; }
#else
std::uintptr_t InstructionPointer(const ucontext_t& context) { return context.uc_mcontext.gregs[REG_EIP]; }
std::uintptr_t PageFaultErrorCode(const ucontext_t& context) { return context.uc_mcontext.gregs[REG_ERR]; }
#endif

// The Win32 access kind of a page fault: 0 read, 1 write, 8 instruction fetch.
std::uintptr_t AccessKind(const ucontext_t& context) {
  const std::uintptr_t error = PageFaultErrorCode(context);
  if (error & 0x10) return 8;
  return (error & 0x2) != 0 ? 1 : 0;
}

std::uint32_t FloatingPointCode(int code) {
  switch (code) {
    case FPE_INTDIV: return sb::kExceptionIntegerDivideByZero;
    case FPE_INTOVF: return sb::kExceptionIntegerOverflow;
    case FPE_FLTDIV: return sb::kExceptionFloatDivideByZero;
    case FPE_FLTOVF: return sb::kExceptionFloatOverflow;
    case FPE_FLTUND: return sb::kExceptionFloatUnderflow;
    case FPE_FLTRES: return sb::kExceptionFloatInexactResult;
    case FPE_FLTINV: return sb::kExceptionFloatInvalidOperation;
    case FPE_FLTSUB: return sb::kExceptionArrayBoundsExceeded;
    default: return sb::kExceptionFloatMultipleFaults;
  }
}

// Describes the fault of `signal` in the Win32 form.
void DescribeFault(int signal, const siginfo_t& info, const ucontext_t& context, sb::ExceptionRecord& record) {
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  record.ExceptionAddress = reinterpret_cast<void*>(InstructionPointer(context));
  auto setAccess = [&](std::uint32_t code) {
    record.ExceptionCode = code;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = AccessKind(context);
    record.ExceptionInformation[1] = address;
  };
  switch (signal) {
    case SIGSEGV:
      setAccess(IsStackOverflow(address) ? sb::kExceptionStackOverflow : sb::kExceptionAccessViolation);
      break;
    case SIGBUS:
      if (info.si_code == BUS_ADRALN) {
        record.ExceptionCode = sb::kExceptionDatatypeMisalignment;
      } else {
        setAccess(sb::kExceptionInPageError);
      }
      break;
    case SIGFPE:
      record.ExceptionCode = FloatingPointCode(info.si_code);
      break;
    case SIGILL:
      record.ExceptionCode = info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG
                                 ? sb::kExceptionPrivilegedInstruction
                                 : sb::kExceptionIllegalInstruction;
      break;
    case SIGTRAP:
      if (info.si_code == TRAP_TRACE) {
        record.ExceptionCode = sb::kExceptionSingleStep;
      } else {
        // The instruction pointer is past the breakpoint instruction; the exception names it, and
        // has one parameter, 0 (a plain breakpoint), as on Windows.
        record.ExceptionCode = sb::kExceptionBreakpoint;
        record.ExceptionAddress = reinterpret_cast<void*>(InstructionPointer(context) - 1);
        record.NumberParameters = 1;
        record.ExceptionInformation[0] = 0;
      }
      break;
    default:
      break;
  }
}

// Hands a signal that is not translated over to the disposition in place before the handler.
void PassOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[SignalIndex(signal)];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // A fault of the processor cannot be ignored: like the kernel, treat an ignored one as default.
  const bool fault = info->si_code > 0;
  if (previous.sa_handler == SIG_IGN && !fault) return;
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  // A faulting instruction faults again when the handler returns; a breakpoint or a sent signal
  // does not, so it is raised again.
  if (!fault || signal == SIGTRAP) raise(signal);
}

void OnFaultSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const SeTranslatorFunction translator = t_fault.translator;
  if (translator != nullptr && info->si_code > 0) {
    auto* processorContext = static_cast<ucontext_t*>(context);
    sb::ExceptionRecord record;
    DescribeFault(signal, *info, *processorContext, record);
    sb::ExceptionPointers pointers;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = processorContext;
    translator(record.ExceptionCode, &pointers);  // throws through the signal frame
  }
  PassOn(signal, info, context);
  errno = savedErrno;
}

void EnsureHandlerInstalled() {
  if (g_handlerInstalled.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(g_installMutex);
  if (g_handlerInstalled.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < kSignalCount; ++i)
    if (sigaction(kFaultSignals[i], nullptr, &g_previous[i]) != 0) ThrowErrno(errno);
  struct sigaction action {};
  action.sa_sigaction = &OnFaultSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (sigaction(kFaultSignals[i], &action, nullptr) != 0) {
      const int err = errno;
      for (std::size_t j = 0; j < i; ++j) sigaction(kFaultSignals[j], &g_previous[j], nullptr);
      ThrowErrno(err);
    }
  }
  g_handlerInstalled.store(true, std::memory_order_release);
}

// The builder thread of a stack overflow: a joinable thread, joined when its handle is closed.
class BuilderThreadObject final : public sb::platform::KernelObject {
 public:
  BuilderThreadObject() {
    const int err = pthread_create(&thread_, nullptr, &Run, nullptr);
    if (err != 0) ThrowErrno(err);
  }
  ~BuilderThreadObject() override { pthread_join(thread_, nullptr); }

 private:
  static void* Run(void*) {
    sb::error::detail::RunStackOverflowBuilder();
    return nullptr;
  }

  pthread_t thread_{};
};

}  // namespace

namespace sb::error {

SeTranslatorFunction SetThreadSeTranslator(SeTranslatorFunction translator) {
  if (translator != nullptr) {
    PrepareThread();
    EnsureHandlerInstalled();
  }
  const SeTranslatorFunction previous = t_fault.translator;
  t_fault.translator = translator;
  return previous;
}

namespace detail {

void StartStackOverflowBuilder(THandle& handle) {
  handle.Attach(nullptr);
  handle.Attach(new BuilderThreadObject());
}

}  // namespace detail
}  // namespace sb::error

bool ResetStackOverflow() { return true; }
