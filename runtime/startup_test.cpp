#include "runtime/startup.h"

#include <gtest/gtest.h>

#include "diag/debug_help.h"
#include "error/diagnostics.h"

namespace {

// Runs in a program that links the runtime: the start-up has happened before main.
TEST(StartUpTest, ProcessObjectsAreBuiltBeforeMainInTheirFixedOrder) {
  const std::vector<std::string> expected = {
      "debug-help lock", "debugger stream",   "error stream", "console stream",
      "user locale",     "counter frequency", "heap settings",
      "stack-overflow lock", "stack-overflow builder thread", "stack-overflow event", "dump exclusion list",
      "stack skip list",
      "first-chance re-entrancy slot", "first-chance handler", "lock entry points", "heap lock",
  };
  EXPECT_EQ(sb::runtime::StartUpSteps(), expected);
  sb::runtime::StartUp();  // a second call builds nothing again
  EXPECT_EQ(sb::runtime::StartUpSteps(), expected);
}

// The crash diagnostics are handed to the exception family, and nothing is loaded for them.
TEST(StartUpTest, DiagnosticOperationsAreInPlaceWithoutLoadingAnything) {
  const auto& operations = sb::error::GetDiagnosticOperations();
  EXPECT_NE(operations.RecordStack, nullptr);
  EXPECT_NE(operations.WriteCrashDump, nullptr);
  EXPECT_FALSE(sb::diag::DebugHelpState().Loaded);
}

}  // namespace
