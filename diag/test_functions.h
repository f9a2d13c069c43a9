// Functions with known names and lines for the diagnostics tests, kept in their own translation
// unit so that the optimiser cannot fold them into their callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace sb::diag::test {

extern const int kNamedFunctionLine;
int NamedFunction(int value);
int LongNamedFunctionWhoseSymbolTextIsLongerThanEightyCharactersOnceTheModuleIsInFront(int value);

// Code of the C++ run-time library and the start of this program's image.
const void* LibStdCxxCode();
const void* OwnImageStart();

// Calls `leaf(argument)` from `depth` nested frames of RecurseToDepth.
void RecurseToDepth(int depth, void (*leaf)(void*), void* argument);

// Writes through the pointer it is given (a fault when it is invalid).
void WriteThroughPointer(volatile int* target);

// A data or a function address as the diagnostics take it.
inline std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
template <typename F>
std::uintptr_t FunctionAddress(F* f) {
  return reinterpret_cast<std::uintptr_t>(f);
}

}  // namespace sb::diag::test

namespace sb::diag::test {
// Threads wait in ParkThread until ReleaseParked.
struct TParking {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Released = false;
  int Parked = 0;
};
void ParkThread(TParking& parking);
void ReleaseParked(TParking& parking);
// Waits until `count` threads are parked.
void WaitForParked(TParking& parking, int count);
}  // namespace sb::diag::test

#include <gtest/gtest.h>

#include "diag/debug_help.h"

// Keeps the debug-help library loaded for the lookups of a suite's tests (loading it reads the
// program's symbols, which takes seconds under Wine).
class DebugHelpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loaded_ = sb::diag::LoadDebugHelp(); }
  static void TearDownTestSuite() {
    if (loaded_) sb::diag::ReleaseDebugHelp();
    loaded_ = false;
  }
  void SetUp() override { ASSERT_TRUE(loaded_); }

 private:
  static inline bool loaded_ = false;
};

class StackTest : public DebugHelpTest {};
