// Inside the Linux diagnostics: seeing other threads of this process.
//
// Linux cannot suspend a thread of the own process from outside. Instead a reserved real-time
// signal is sent to the thread; its handler publishes the thread's context and waits until it is
// let go (at most 30 s, should the requester never come back). While the thread waits there, its
// registers and stack stay as they were when the signal arrived. Only one thread is parked at a
// time, and the requester copies what it needs and lets the thread go before doing anything that
// allocates, so a parked thread that holds the heap's or the loader's lock cannot block it.
//
// Nothing here allocates: the thread list is read with getdents64 into a buffer on the stack.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace sb::diag::detail {

inline constexpr unsigned kParkAnswerTimeoutMs = 1000;

// The reserved real-time signal.
int ParkSignal() noexcept;

// The thread id of the calling thread.
pid_t CurrentThreadId() noexcept;

// Stores the ids of up to `max` threads of this process; answers the count.
std::size_t ListThreads(pid_t* ids, std::size_t max) noexcept;

// Parks thread `tid` (not the caller), calls `use` with its context while it waits, then lets it
// go. False (and `use` not called) when the thread did not answer within `timeoutMs`. Callers are
// serialised by the debug-help lock.
[[nodiscard]] bool WithParkedThread(pid_t tid, unsigned timeoutMs, void (*use)(const ucontext_t& context, void* argument),
                      void* argument) noexcept;

}  // namespace sb::diag::detail
