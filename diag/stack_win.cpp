// Stack capture on Windows: the debug-help library's StackWalk64 over a processor context.
#include <windows.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <cstring>
#include <memory>
#include <string>

#include "diag/dbghelp_win.h"
#include "diag/debug_help.h"
#include "diag/stack.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {
namespace {


#if defined(_M_X64) || defined(__x86_64__)
constexpr DWORD kMachine = IMAGE_FILE_MACHINE_AMD64;  // 0x8664
void StartFrame(STACKFRAME64& frame, const CONTEXT& context) {
  frame.AddrPC.Offset = context.Rip;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrStack.Offset = context.Rsp;
}
std::uintptr_t ProgramCounter(const CONTEXT& context) { return static_cast<std::uintptr_t>(context.Rip); }
#else
constexpr DWORD kMachine = IMAGE_FILE_MACHINE_I386;  // 0x14C
void StartFrame(STACKFRAME64& frame, const CONTEXT& context) {
  frame.AddrPC.Offset = context.Eip;
  frame.AddrFrame.Offset = context.Ebp;
  frame.AddrStack.Offset = context.Esp;
}
std::uintptr_t ProgramCounter(const CONTEXT& context) { return static_cast<std::uintptr_t>(context.Eip); }
#endif

void PrepareFrame(STACKFRAME64& frame, const CONTEXT& context) {
  std::memset(&frame, 0, sizeof frame);
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Mode = AddrModeFlat;
  StartFrame(frame, context);
}

// One StackWalk64 step under the debug-help lock (waiting); false at the end of the stack.
bool Step(STACKFRAME64& frame, CONTEXT& context, HANDLE thread) {
  TScopedLock lock(DebugHelpLock());
  const detail::TDbgHelpTable* fn = detail::DbgHelp();
  if (fn == nullptr) return false;
  return fn->StackWalk64(kMachine, GetCurrentProcess(), thread, &frame, &context, nullptr,
                         fn->SymFunctionTableAccess64, fn->SymGetModuleBase64, nullptr) != FALSE &&
         frame.AddrPC.Offset != 0;
}

// The address to record for the n-th frame: the instruction itself for the first, the call
// instruction (one byte before the return address) for callers, so that the line is the caller's.
std::uintptr_t FrameAddress(const STACKFRAME64& frame, std::size_t index) {
  const auto pc = static_cast<std::uintptr_t>(frame.AddrPC.Offset);
  return index == 0 || pc == 0 ? pc : pc - 1;
}

std::size_t Walk(std::uintptr_t* addresses, CONTEXT& context, HANDLE thread, std::size_t skip, std::size_t max) {
  STACKFRAME64 frame;
  PrepareFrame(frame, context);
  std::size_t stored = 0;
  for (std::size_t i = 0; i < skip + max && stored < max; ++i) {
    if (!Step(frame, context, thread)) break;
    if (i >= skip) addresses[stored++] = FrameAddress(frame, i);
  }
  return stored;
}

HANDLE ThreadOrCurrent(void* thread) { return thread != nullptr ? static_cast<HANDLE>(thread) : GetCurrentThread(); }

}  // namespace

std::uintptr_t InstructionPointerOf(const void* context) noexcept {
  return ProgramCounter(*static_cast<const CONTEXT*>(context));
}

__attribute__((noinline)) std::size_t WalkStack(std::uintptr_t* addresses, const void* context, void* thread,
                                                std::size_t skip, std::size_t max) {
  if (!LoadDebugHelp()) return 0;
  std::size_t count = 0;
  try {
    // A private copy: the walk changes it. Without a context, the walk starts here.
    auto copy = std::make_unique<CONTEXT>();
    if (context != nullptr) {
      std::memcpy(copy.get(), context, sizeof(CONTEXT));
    } else {
      RtlCaptureContext(copy.get());
    }
    count = Walk(addresses, *copy, ThreadOrCurrent(thread), skip, max);
  } catch (...) {
  }
  ReleaseDebugHelp();
  return count;
}

namespace {

// The step state: the frame record, the context and the number of steps taken.
struct TStepState {
  STACKFRAME64 Frame;
  CONTEXT Context;
  std::uint64_t Steps;
};
static_assert(sizeof(TStepState) <= sizeof(TStackFrame::State));

}  // namespace

__attribute__((noinline)) bool WalkStackStep(TStackFrame& frame, const void* context, void* thread) {
  if (detail::DbgHelp() == nullptr) return false;
  try {
    TScopedLock lock(DebugHelpLock(), detail::LookupTimeoutMs());
    const detail::TDbgHelpTable* fn = detail::DbgHelp();
    if (fn == nullptr) return false;
    auto* state = reinterpret_cast<TStepState*>(frame.State);
    if (frame.Address == 0) {
      std::memset(state, 0, sizeof *state);
      if (context != nullptr) {
        std::memcpy(&state->Context, context, sizeof(CONTEXT));
      } else {
        RtlCaptureContext(&state->Context);
      }
      PrepareFrame(state->Frame, state->Context);
      // Without a context the first step moves to this function's caller, whose frame outlives it.
      if (context == nullptr && !Step(state->Frame, state->Context, ThreadOrCurrent(thread))) return false;
    }
    if (!Step(state->Frame, state->Context, ThreadOrCurrent(thread))) return false;
    frame.Address = FrameAddress(state->Frame, static_cast<std::size_t>(state->Steps++));
    return frame.Address != 0;
  } catch (...) {
    return false;
  }
}

namespace {

constexpr std::size_t kMaxThreads = 1024;

struct TThreadEntry {
  HANDLE Handle;
  DWORD Id;
};

}  // namespace

void detail::AppendThreadStacks(std::string& text) {
  // Everything allocated before any thread is suspended.
  auto threads = std::make_unique<TThreadEntry[]>(kMaxThreads);
  auto context = std::make_unique<CONTEXT>();
  text.reserve(64 * 1024);
  std::size_t count = 0;
  const DWORD self = GetCurrentThreadId();
  {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, GetCurrentProcessId());
    if (snapshot != INVALID_HANDLE_VALUE) {
      THREADENTRY32 entry;
      entry.dwSize = sizeof entry;
      for (BOOL more = Thread32First(snapshot, &entry); more && count < kMaxThreads;
           more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const HANDLE handle = OpenThread(THREAD_ALL_ACCESS, FALSE, entry.th32ThreadID);
        if (handle == nullptr) continue;
        if (entry.th32ThreadID != self) SuspendThread(handle);
        threads[count++] = {handle, entry.th32ThreadID};
      }
      CloseHandle(snapshot);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::memset(context.get(), 0, sizeof(CONTEXT));
    context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    // The calling thread's own registers come from here; the others are suspended.
    bool haveContext = true;
    if (threads[i].Id == self) {
      RtlCaptureContext(context.get());
    } else {
      haveContext = GetThreadContext(threads[i].Handle, context.get()) != FALSE;
    }
    try {
      if (haveContext) {
        TStackTrace trace;
        CaptureStack(trace, context.get(), threads[i].Handle, 0, kMaxStackFrames);
        text += detail::ThreadHeader(threads[i].Id) + StackText(trace) + "\n\n";
      }
    } catch (...) {
      // The text stays as it is; the thread is resumed all the same.
    }
    if (threads[i].Id != self) ResumeThread(threads[i].Handle);
    CloseHandle(threads[i].Handle);
  }
}

}  // namespace sb::diag
