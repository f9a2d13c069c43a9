/*
 * Gives the diagnostics tests code with known names, lines and frames: out-of-line functions,
 * addresses of run-time library code and of this image's start, a recursion of chosen depth, and a
 * barrier that holds threads inside ParkThread.
 */
#include "diag/test_functions.h"

#include <exception>

#ifdef _WIN32
#include <windows.h>
#else
extern "C" const char __ehdr_start[];  // the linker's symbol for the program's ELF header
#endif

namespace sb::diag::test {

// NamedFunction must stay on the line after kNamedFunctionLine's definition.
const int kNamedFunctionLine = __LINE__ + 1;
// The empty asm marks value as read and changed, so the call cannot be folded into a constant at
// its caller.
__attribute__((noinline)) int NamedFunction(int value) { asm volatile("" : "+r"(value)); return value * 3 + 1; }

__attribute__((noinline)) int LongNamedFunctionWhoseSymbolTextIsLongerThanEightyCharactersOnceTheModuleIsInFront(
    int value) {
  asm volatile("" : "+r"(value));
  return value + 7;
}

const void* LibStdCxxCode() { return reinterpret_cast<const void*>(&std::terminate); }

#ifdef _WIN32
const void* OwnImageStart() { return GetModuleHandleW(nullptr); }
#else
const void* OwnImageStart() { return __ehdr_start; }
#endif

// Depth 3 gives three nested frames: 3 and 2 recurse, 1 calls leaf; a depth of 0 or less also
// calls leaf at once.
__attribute__((noinline)) void RecurseToDepth(int depth, void (*leaf)(void*), void* argument) {
  if (depth <= 1) {
    leaf(argument);
  } else {
    RecurseToDepth(depth - 1, leaf, argument);
  }
  asm volatile("");  // keeps the recursion from becoming a loop or a tail call
}

__attribute__((noinline)) void WriteThroughPointer(volatile int* target) { *target = 1; }

}  // namespace sb::diag::test

namespace sb::diag::test {

// Parked rises and waiters are woken before this thread waits, so WaitForParked returns while the
// thread still sits in this frame.
__attribute__((noinline)) void ParkThread(TParking& parking) {
  std::unique_lock<std::mutex> lock(parking.Mutex);
  ++parking.Parked;
  parking.Changed.notify_all();
  parking.Changed.wait(lock, [&parking] { return parking.Released; });
  asm volatile("");
}

void ReleaseParked(TParking& parking) {
  {
    std::lock_guard<std::mutex> lock(parking.Mutex);
    parking.Released = true;
  }
  parking.Changed.notify_all();
}

void WaitForParked(TParking& parking, int count) {
  std::unique_lock<std::mutex> lock(parking.Mutex);
  parking.Changed.wait(lock, [&parking, count] { return parking.Parked >= count; });
}

}  // namespace sb::diag::test
