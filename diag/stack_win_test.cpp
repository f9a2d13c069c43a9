/*
 * Checks that FirstOwnFrame skips return addresses inside system modules: a list of only kernel32
 * and ntdll addresses gives 0, and a mixed list gives the first address in this program's own
 * code.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "diag/debug_help.h"
#include "diag/stack.h"
#include "diag/test_functions.h"

namespace {

using sb::diag::test::FunctionAddress;

// Looks up an exported function by module and name; the address is only classified here, never
// called.
std::uintptr_t SystemFunction(const wchar_t* module, const char* name) {
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(module), name)));
}

TEST_F(StackTest, FirstOwnFramePassesOverSystemModules) {
  const std::uintptr_t kernel32 = SystemFunction(L"kernel32", "GetTickCount");
  const std::uintptr_t ntdll = SystemFunction(L"ntdll", "RtlGetVersion");
  const std::uintptr_t own = FunctionAddress(&sb::diag::test::NamedFunction);
  const std::uintptr_t onlySystem[] = {kernel32, ntdll};
  EXPECT_EQ(sb::diag::FirstOwnFrame(onlySystem, 2), 0u);
  const std::uintptr_t mixed[] = {ntdll, kernel32, own, ntdll};
  EXPECT_EQ(sb::diag::FirstOwnFrame(mixed, 4), own);
}

}  // namespace
