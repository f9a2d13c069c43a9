#include "error/se_translator_faults.h"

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
// there), so the overflow is made as a large frame makes it: by touching the stack page after page
// below a stack pointer that stays where it is, until the stack ends.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char here = static_cast<char>(depth);
  for (volatile char* page = &here - 4096;; page -= 4096) *page = here;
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
