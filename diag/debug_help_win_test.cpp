#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diag/debug_help.h"
#include "diag/test_functions.h"

namespace {

using sb::diag::AddressName;
using sb::diag::ModuleNameOf;
using sb::diag::SourceLineOf;
using sb::diag::SymbolNameOf;
using sb::diag::test::Address;
using sb::diag::test::FunctionAddress;

TEST_F(DebugHelpTest, ModulesAreNamedAsAUserKnowsThem) {
  EXPECT_EQ(ModuleNameOf(FunctionAddress(&sb::diag::test::NamedFunction)), "diag_test");
  EXPECT_EQ(ModuleNameOf(Address(reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "GetTickCount")))),
            "kernel32");
  EXPECT_EQ(ModuleNameOf(Address(reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "RtlGetVersion")))),
            "ntdll");
}

TEST_F(DebugHelpTest, AddressWithoutSymbolIsNamedByItsOffsetInTheModule) {
  // The program's own image header: inside its image, covered by no symbol.
  const std::uintptr_t header = Address(sb::diag::test::OwnImageStart()) + 0x10;
  EXPECT_EQ(SymbolNameOf(header), "diag_test!+10");
  EXPECT_EQ(AddressName(header), "diag_test!+10");
}

}  // namespace
