// Inside the Linux debug-help layer: unwinding a stack with the loaded libdw.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>
#include <ucontext.h>

#include "sync/process_locks.h"

namespace sb::diag::detail {

// The 17 registers the x86-64 unwinder starts from, in DWARF numbering: rax, rdx, rcx, rbx, rsi,
// rdi, rbp, rsp, r8 to r15, rip.
struct TUnwindRegisters {
  std::uint64_t Value[17] = {};
};

// Reads the registers of a signal or getcontext() context.
TUnwindRegisters RegistersOf(const ucontext_t& context) noexcept;

// A copy of a stack taken while its thread was parked; reads inside it come from the copy.
struct TStackCopy {
  std::uintptr_t Start = 0;
  const unsigned char* Data = nullptr;
  std::size_t Size = 0;
};

// Called for each frame, innermost first, with the frame's code address (for caller frames the
// address of the call instruction's last byte, so that it names the calling line); answers
// whether to go on.
using FrameVisitor = bool (*)(std::uintptr_t address, void* argument);

// Unwinds from `registers` with the loaded library; the caller holds the debug-help lock and a
// registration (LoadDebugHelp). Answers the number of frames visited, 0 when the library is not
// loaded.
std::size_t UnwindFrames(const TUnwindRegisters& registers, const TStackCopy* copy, FrameVisitor visit,
                         void* argument) SB_REQUIRES(DebugHelpLock());

// Unwinds one frame from `registers`: the caller's registers (those the unwinder cannot tell are
// 0) and its address. False when there is no caller or the library cannot tell registers.
// The caller holds the debug-help lock.
[[nodiscard]] bool UnwindCaller(const TUnwindRegisters& registers, TUnwindRegisters& caller, std::uintptr_t& address)
    SB_REQUIRES(DebugHelpLock());

// Reads `size` bytes of this process's memory at `address` without faulting on an unmapped
// address; answers the bytes read.
std::size_t ReadOwnMemory(std::uintptr_t address, void* out, std::size_t size) noexcept;
// The same with this process's id already at hand.
std::size_t ReadProcessMemory(pid_t process, std::uintptr_t address, void* out, std::size_t size) noexcept;
// The same through a pipe, where the system refuses cross-memory reads.
std::size_t ReadThroughPipe(std::uintptr_t address, void* out, std::size_t size) noexcept;

}  // namespace sb::diag::detail
