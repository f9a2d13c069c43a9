#include "error/se_translator_faults.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sb::test {

void WriteTo(int* address) { *static_cast<volatile int*>(address) = 1; }

int ReadFrom(const int* address) { return *static_cast<const volatile int*>(address); }

int Divide(int dividend, int divisor) { return dividend / divisor; }

void ExecuteIllegalInstruction() { asm volatile("ud2"); }

void ExecuteBreakpoint() { asm volatile("int3"); }

namespace {

volatile int g_sink = 0;

#ifdef _WIN32
// Windows dispatches a stack overflow on the faulting thread's own stack. Wine 8 cannot do that
// when the stack pointer is inside the last page of the stack (the exception frame does not fit
// there), so the overflow is made by a large frame, whose stack probe faults far below the stack
// pointer: recurse in small frames until 64 KiB are left, then take 256 KiB at once.
std::uintptr_t StackLeft() {
  MEMORY_BASIC_INFORMATION info{};
  volatile char here = 0;
  VirtualQuery(const_cast<char*>(&here), &info, sizeof info);
  return reinterpret_cast<std::uintptr_t>(&here) - reinterpret_cast<std::uintptr_t>(info.AllocationBase);
}

__attribute__((noinline)) int TakeLargeFrame() {
  volatile char frame[256 * 1024];
  frame[0] = 1;
  return frame[0] + g_sink;
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (StackLeft() < 64 * 1024) return TakeLargeFrame() + frame[0];
  return Recurse(depth + 1) + frame[0];
}
#else
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_sink < 0) return frame[0];  // never: the recursion ends only by the overflow
  return Recurse(depth + 1) + frame[0];
}
#endif

}  // namespace

void OverflowTheStack() { g_sink = Recurse(0); }

}  // namespace sb::test
