/*
 * Checks on Windows that `ModuleNameOf` gives a module's plain name, with no directory or
 * extension: the test program itself, and kernel32 and ntdll, reached through addresses of
 * functions they export.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diag/debug_help.h"
#include "diag/test_functions.h"

namespace {

using sb::diag::ModuleNameOf;
using sb::diag::test::Address;
using sb::diag::test::FunctionAddress;

TEST_F(DebugHelpTest, ModulesAreNamedAsAUserKnowsThem) {
  EXPECT_EQ(ModuleNameOf(FunctionAddress(&sb::diag::test::NamedFunction)), "diag_test");
  EXPECT_EQ(ModuleNameOf(Address(reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "GetTickCount")))),
            "kernel32");
  EXPECT_EQ(ModuleNameOf(Address(reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "RtlGetVersion")))),
            "ntdll");
}

}  // namespace
