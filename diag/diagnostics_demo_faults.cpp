#include "diag/diagnostics_demo_faults.h"

#include "error/exceptions.h"

namespace {
// A null pointer the compiler cannot see is one.
int* volatile g_nullTarget = nullptr;
// Never set: the recursion has an end the compiler cannot rule out.
volatile bool g_stopRecursion = false;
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
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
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
