// Functions that fault, for the tests of the fault translation. They live in a translation unit of
// their own, compiled with -fnon-call-exceptions, so that the optimiser cannot see that they fault.
#pragma once

namespace sb::test {

void WriteTo(int* address);
int ReadFrom(const int* address);
int Divide(int dividend, int divisor);
void ExecuteIllegalInstruction();
void ExecuteBreakpoint();
// Recurses until the thread's stack is exhausted.
void OverflowTheStack();

}  // namespace sb::test
