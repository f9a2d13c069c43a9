// Stack capture on Linux: libdw's unwinder over the registers of a ucontext_t.
#include <ucontext.h>

#include <cstring>
#include <memory>
#include <string>

#include "diag/debug_help.h"
#include "diag/libdw_posix.h"
#include "diag/stack.h"
#include "diag/thread_park_posix.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {
namespace {

struct TCollect {
  std::uintptr_t* Addresses;
  std::size_t Skip;
  std::size_t Max;
  std::size_t Seen = 0;
  std::size_t Stored = 0;
};

bool Collect(std::uintptr_t address, void* argument) {
  auto* c = static_cast<TCollect*>(argument);
  if (c->Seen++ >= c->Skip) c->Addresses[c->Stored++] = address;
  return c->Stored < c->Max && c->Seen < c->Skip + c->Max;
}

// The registers a walk starts from. A context made by getcontext() describes a call site: its
// instruction pointer is the return address of a call (getcontext's own, or the caller's in a
// context built from it), which can already belong to the next line or, after a call that does
// not return, to the next function. The walk starts at the call instruction instead, as it does
// for every caller frame. A signal's context holds the interrupted instruction itself.
detail::TUnwindRegisters StartingRegisters(const ucontext_t& context) {
  detail::TUnwindRegisters registers = detail::RegistersOf(context);
  const bool callSite = context.uc_mcontext.fpregs == &context.__fpregs_mem;
  if (callSite && registers.Value[16] != 0) --registers.Value[16];
  return registers;
}

std::size_t Walk(std::uintptr_t* addresses, const detail::TUnwindRegisters& registers,
                 const detail::TStackCopy* copy, std::size_t skip, std::size_t max) {
  if (max == 0) return 0;
  TCollect collect{addresses, skip, max};
  TScopedLock lock(DebugHelpLock());
  detail::UnwindFrames(registers, copy, Collect, &collect);
  return collect.Stored;
}

}  // namespace

__attribute__((noinline)) std::size_t WalkStack(std::uintptr_t* addresses, const void* context, void*,
                                                std::size_t skip, std::size_t max) {
  if (!LoadDebugHelp()) return 0;
  std::size_t count = 0;
  try {
    ucontext_t own;
    const auto* start = static_cast<const ucontext_t*>(context);
    if (start == nullptr) {
      getcontext(&own);
      start = &own;
    }
    count = Walk(addresses, StartingRegisters(*start), nullptr, skip, max);
  } catch (...) {
  }
  ReleaseDebugHelp();
  return count;
}

// The step state keeps the registers of the current frame (State[0..16]); each step unwinds one
// frame from them. Without a context the first step already moves to the caller of this function,
// whose frame outlives the call.
__attribute__((noinline)) bool WalkStackStep(TStackFrame& frame, const void* context, void*) {
  // Read without the lock: the only wait is the bounded one below.
  if (!detail::DebugHelpLoaded()) return false;
  try {
    TScopedLock lock(DebugHelpLock(), detail::LookupTimeoutMs());
    detail::TUnwindRegisters current;
    if (frame.Address == 0) {
      if (context != nullptr) {
        current = StartingRegisters(*static_cast<const ucontext_t*>(context));
        std::memcpy(frame.State, current.Value, sizeof current.Value);
        frame.Address = static_cast<std::uintptr_t>(current.Value[16]);
        return frame.Address != 0;
      }
      ucontext_t own;
      getcontext(&own);
      current = detail::RegistersOf(own);
    } else {
      std::memcpy(current.Value, frame.State, sizeof current.Value);
    }
    detail::TUnwindRegisters caller;
    std::uintptr_t address = 0;
    if (!detail::UnwindCaller(current, caller, address) || address == 0) return false;
    std::memcpy(frame.State, caller.Value, sizeof caller.Value);
    frame.Address = address;
    return true;
  } catch (...) {
    return false;
  }
}

std::uintptr_t InstructionPointerOf(const void* context) noexcept {
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}

namespace {

constexpr std::size_t kMaxThreads = 1024;
constexpr std::size_t kStackCopyBytes = 256 * 1024;
constexpr std::size_t kRedZone = 128;

struct TParkedCopy {
  unsigned char* Buffer;
  detail::TUnwindRegisters Registers;
  detail::TStackCopy Copy;
};

// Runs while the thread waits in its handler: registers and the live part of its stack.
void CopyParkedThread(const ucontext_t& context, void* argument) {
  auto* parked = static_cast<TParkedCopy*>(argument);
  parked->Registers = detail::RegistersOf(context);
  const std::uintptr_t sp = static_cast<std::uintptr_t>(parked->Registers.Value[7]);
  const std::uintptr_t start = sp > kRedZone ? sp - kRedZone : 0;
  parked->Copy.Start = start;
  parked->Copy.Data = parked->Buffer;
  parked->Copy.Size = detail::ReadOwnMemory(start, parked->Buffer, kStackCopyBytes);
}

}  // namespace

void detail::AppendThreadStacks(std::string& text) {
  // Threads are stopped one at a time here, and nothing is allocated while one is stopped.
  auto ids = std::make_unique<pid_t[]>(kMaxThreads);
  const std::size_t count = detail::ListThreads(ids.get(), kMaxThreads);
  const auto buffer = std::make_unique<unsigned char[]>(kStackCopyBytes);
  const pid_t self = detail::CurrentThreadId();
  for (std::size_t i = 0; i < count; ++i) {
    TStackTrace trace;
    if (ids[i] == self) {
      CaptureStack(trace, nullptr, nullptr, 0, kMaxStackFrames);
    } else {
      TParkedCopy parked{buffer.get(), {}, {}};
      if (!detail::WithParkedThread(ids[i], detail::kParkAnswerTimeoutMs, CopyParkedThread, &parked)) {
        text += detail::ThreadHeader(ids[i]) + "(no answer within " + std::to_string(detail::kParkAnswerTimeoutMs) +
                " ms)\n\n";
        continue;
      }
      trace.Count = static_cast<std::uint32_t>(Walk(trace.Addresses, parked.Registers, &parked.Copy, 0, kMaxStackFrames));
    }
    text += detail::ThreadHeader(ids[i]) + StackText(trace) + "\n\n";
  }
}

}  // namespace sb::diag
