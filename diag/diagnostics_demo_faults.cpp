#include "diag/diagnostics_demo_faults.h"

#include <cstdint>

#include "error/exceptions.h"

namespace {
// A null pointer the compiler cannot see is one.
int* volatile g_nullTarget = nullptr;
// Never set: the recursion has an end the compiler cannot rule out.
volatile bool g_stopRecursion = false;

#ifdef _WIN32
// Windows reports a stack overflow on the overflowing thread's own stack, which then needs room
// for the report, and Wine cannot report one at all once the stack pointer is inside the stack's
// last page. So each call touches the next 16 pages below it in order, as the stack probe of a
// large frame does, and the end of the stack is met 64 KiB ahead of the stack pointer.
constexpr std::uintptr_t kPagesTouchedAhead = 16;
#else
// Linux reports the overflow on the thread's alternate signal stack; the recursion simply runs on.
constexpr std::uintptr_t kPagesTouchedAhead = 0;
#endif
}  // namespace

__attribute__((noinline, noipa)) void ThrowFromNamedFunction() {
  throw EGeneric(EGeneric::Property("Text", "Thrown from a named function"),
                 EGeneric::Property("Mode", "throw"));
}

// The null store is the point: the undefined-behaviour sanitizer is told not to stop it first.
__attribute__((noinline, noipa, no_sanitize("undefined"))) void WriteThroughNullPointer() {
  int* target = g_nullTarget;
  *target = 1;
}

__attribute__((noinline, noipa)) int RecurseForever(int depth) {
  if (g_stopRecursion) return depth;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  const auto here = reinterpret_cast<std::uintptr_t>(&frame[0]);
  for (std::uintptr_t page = 1; page <= kPagesTouchedAhead; ++page)
    *reinterpret_cast<volatile char*>(here - page * 4096) = frame[0];
  return RecurseForever(depth + 1) + frame[0];
}

__attribute__((noinline)) void ParkThread(TParkingLot& lot) {
  std::unique_lock<std::mutex> lock(lot.Mutex);
  ++lot.Parked;
  lot.Changed.notify_all();
  lot.Changed.wait(lock, [&lot] { return lot.Released; });
}

void WaitUntilParked(TParkingLot& lot, int count) {
  std::unique_lock<std::mutex> lock(lot.Mutex);
  lot.Changed.wait(lock, [&lot, count] { return lot.Parked >= count; });
}

void ReleaseParkedThreads(TParkingLot& lot) {
  {
    std::lock_guard<std::mutex> lock(lot.Mutex);
    lot.Released = true;
  }
  lot.Changed.notify_all();
}
