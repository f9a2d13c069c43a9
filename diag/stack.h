// Stack capture, the first frame that belongs to the program, stack texts and a snapshot of all
// threads. Everything runs through the debug-help library (diag/debug_help.h); without it the
// operations answer empty traces and texts.
//
// A trace lists code addresses innermost first: the instruction at which the walk started (or the
// faulting instruction of a context), then for each caller the address of its call instruction.
// Contexts are the platform's processor contexts: a CONTEXT on Windows, a ucontext_t (as a signal
// handler or getcontext() gives it) on Linux.
//
// Stack text ("Stack" property): the outermost frame first, each frame on its own line introduced
// by a line feed and "-> ", then AddressName of the address; it starts with a line feed and has no
// trailing one. An empty trace gives an empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error/exception_pointers.h"

namespace sb::diag {

inline constexpr std::size_t kMaxStackFrames = 64;

// A fixed-capacity list of code addresses; nothing is allocated for it.
struct TStackTrace {
  std::uint32_t Count = 0;
  std::uintptr_t Addresses[kMaxStackFrames] = {};
};

// The modules whose frames FirstOwnFrame passes over: ";"-separated names compared without case
// with ModuleNameOf. The system's and the C and C++ run-time libraries' modules on both systems.
const std::string& StackSkipModules();

namespace detail {
// The skip list split at ";", lower-cased with the user locale and sorted.
class TSkipList {
 public:
  explicit TSkipList(const std::string& list);
  bool Contains(const std::string& moduleName) const;

 private:
  std::vector<std::string> entries_;
};
}  // namespace detail

// Walks up to skip + max frames from `context` (none: from inside this function) and stores the
// addresses of up to `max` of them after discarding the `skip` innermost. `thread` is the thread
// the context belongs to (Windows: its handle; Linux: not needed, pass null). Answers the count.
std::size_t WalkStack(std::uintptr_t* addresses, const void* context, void* thread, std::size_t skip,
                      std::size_t max);

// Fills `trace`; max is limited to 64.
void CaptureStack(TStackTrace& trace, const void* context, void* thread, std::size_t skip, std::size_t max);

// The first address whose module is not on the skip list; 0 when every one is. Without the
// debug-help library: the first address (0 for none).
std::uintptr_t FirstOwnFrame(const std::uintptr_t* addresses, std::size_t count);

std::string StackText(const TStackTrace& trace);

// The stack text of the calling point (skip 1, max 64).
std::string CurrentStackText();

// The stack text from a processor context (max 64).
std::string ContextStackText(const void* context, void* thread, std::size_t skip);

// The stack text from an exception's context (max 64).
std::string ExceptionStackText(const sb::ExceptionPointers* pointers, void* thread, std::size_t skip);

// The instruction pointer of a processor context.
std::uintptr_t InstructionPointerOf(const void* context) noexcept;

// Every thread's stack in one text:
//   "Snapshot taked on <time>\n", then per thread
//   "Thread <id>: " + 55 hyphens + "\n" + stack text + "\n\n".
// Linux: each other thread is stopped in turn by a reserved real-time signal and its stack copied
// while it waits in the handler; a thread that does not answer within 1000 ms shows the line
// "(no answer within 1000 ms)" in place of its stack.
std::string SnapshotAllThreads();

namespace detail {

// The platform's part of SnapshotAllThreads: appends every thread's section ("Thread <id>: ...")
// to `text`. Called under the debug-help lock with the library loaded and the loader and heap
// guards held.
void AppendThreadStacks(std::string& text);
// "Thread <id>: " + 55 hyphens + "\n".
std::string ThreadHeader(std::uint64_t id);

}  // namespace detail

// One frame of a walk done step by step.
struct TStackFrame {
  std::uintptr_t Address = 0;  // the frame's code address; 0 before the first step
  alignas(16) std::uint64_t State[208] = {};  // the walker's own state (Windows: frame record and context)
};

// One step: the first call fills the innermost frame from `context` (none: the caller's own
// point), each further call moves to the caller. Waits at most 20000 ms for the debug-help lock;
// false when the library is not loaded, the lock is not obtained or there is no further frame.
[[nodiscard]] bool WalkStackStep(TStackFrame& frame, const void* context, void* thread);

}  // namespace sb::diag
