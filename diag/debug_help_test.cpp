/*
 * Tests the debug-help helpers in three layers. Pure text helpers in `detail` cover shortening,
 * composing, stripping parameter lists, module names from paths, and the address range cache. The
 * reference-counted `LoadDebugHelp`/`ReleaseDebugHelp` pair is checked through `DebugHelpState`.
 * Address lookups turn addresses of the functions in test_functions into module, symbol and source
 * line texts. The `DescribeLocal` cases read values from a fake frame reached through the global
 * `DescribeLocalFrameBase`.
 */
#include "diag/debug_help.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/test_functions.h"

namespace {

using sb::diag::AddressName;
using sb::diag::DebugHelpState;
using sb::diag::LoadDebugHelp;
using sb::diag::ModuleNameOf;
using sb::diag::ReleaseDebugHelp;
using sb::diag::SourceLineOf;
using sb::diag::SymbolNameOf;
using sb::diag::test::Address;
using sb::diag::test::FunctionAddress;

// Texts of at most 80 characters pass unchanged; longer ones keep their first and last 40
// characters joined by "..".
TEST(DebugHelpTextTest, SymbolTextsOverEightyCharactersKeepFortyAtEachEnd) {
  const std::string eighty(80, 'a');
  EXPECT_EQ(sb::diag::detail::ShortenSymbolText(eighty), eighty);
  const std::string hundred = std::string(40, 'h') + std::string(20, 'm') + std::string(40, 't');
  // 40 + 20 + 40 = 100 characters in; the 20 middle ones are dropped, leaving 40 + 2 + 40 = 82.
  EXPECT_EQ(sb::diag::detail::ShortenSymbolText(hundred), std::string(40, 'h') + ".." + std::string(40, 't'));
  // Without a line the symbol text stays whole.
  EXPECT_EQ(sb::diag::detail::ComposeAddressName(hundred, ""), hundred);
  // With a line, it follows the symbol text in square brackets.
  EXPECT_EQ(sb::diag::detail::ComposeAddressName("m!f+1", "f.cpp#3"), "m!f+1[f.cpp#3]");
}

TEST(DebugHelpTextTest, ParameterListsAndQualifiersAreLeftOut) {
  const struct {
    const char* demangled;
    const char* expected;
  } cases[] = {
      {"ns::f(int, char const*)", "ns::f"},
      {"ns::C::g() const", "ns::C::g"},
      {"(anonymous namespace)::h(std::vector<int, std::allocator<int> >&)", "(anonymous namespace)::h"},
      {"f()::{lambda(int)#1}::operator()(int) const", "f()::{lambda(int)#1}::operator()"},
      {"ns::f(int) [clone .cold]", "ns::f [clone .cold]"},
      {"main", "main"},
      {"__libc_start_main", "__libc_start_main"},
  };
  // Only the final parameter list and what trails it, such as "const", are dropped. Parentheses
  // earlier in the name, as in the lambda case, stay. A trailing "[clone ...]" is kept, and names
  // without a parameter list come back as they are.
  for (const auto& c : cases) EXPECT_EQ(sb::diag::detail::StripParameterList(c.demangled), c.expected) << c.demangled;
}

TEST(DebugHelpTextTest, ModuleNamesAreFileNamesWithoutDirectoryAndSuffix) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc"},
      {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "libstdc++"},
      {"/lib64/ld-linux-x86-64.so.2", "ld-linux-x86-64"},
      {"/usr/lib/x86_64-linux-gnu/libgcc_s.so.1", "libgcc_s"},
      {"/opt/signbridge/signbridge-host", "signbridge-host"},
      {"/tmp/build/diag_test (deleted)", "diag_test"},
      {"[vdso: 1234]", "vdso"},
      {"C:\\Program Files\\app\\app.exe", "app"},
      {"/usr/lib/libfoo.sox", "libfoo"},
  };
  // The directory goes for both '/' and '\\' separators, and so does everything from the first '.'
  // in the file name. Trailing text such as " (deleted)" is removed too, and a bracketed
  // pseudo-path keeps only the word before its ':'.
  for (const auto& c : cases) EXPECT_EQ(sb::diag::detail::ModuleNameFromPath(c.path), c.expected) << c.path;
}

TEST(DebugHelpTextTest, RangeCacheAnswersOverlapsInsideAndAcrossRanges) {
  sb::diag::detail::TRangeCache cache;
  // The ranges are half-open [start, start + size): [0x1000, 0x1004), [0x2000, 0x3000) and
  // [0x9000, 0x9010), inserted out of address order.
  cache.Insert(0x2000, 0x1000);
  cache.Insert(0x1000, 4);
  cache.Insert(0x9000, 0x10);
  EXPECT_TRUE(cache.Overlaps(0x2000, 4));
  // 0x2ffd..0x3000 shares its first three bytes with the range's last three.
  EXPECT_TRUE(cache.Overlaps(0x2ffd, 4));
  EXPECT_TRUE(cache.Overlaps(0x1ffe, 4));  // reaches into the range
  // 0x3000 is one past the end of [0x2000, 0x3000), so the end is exclusive.
  EXPECT_FALSE(cache.Overlaps(0x3000, 4));
  // The last byte of [0x1000, 0x1004) still counts as an overlap.
  EXPECT_TRUE(cache.Overlaps(0x1003, 4));
  EXPECT_FALSE(cache.Overlaps(0x1004, 4));
  // 0x8000..0x8004 falls in the gap between the second and third range.
  EXPECT_FALSE(cache.Overlaps(0x8000, 4));
  EXPECT_EQ(cache.Size(), 3u);
}

TEST(DebugHelpLoaderTest, LastReleaseUnloadsAndEmptiesTheRangeCache) {
  const auto before = DebugHelpState();
  // Requires that no earlier test left a registration behind.
  ASSERT_EQ(before.Users, 0);
  ASSERT_TRUE(LoadDebugHelp());
  ASSERT_TRUE(LoadDebugHelp());
  EXPECT_EQ(DebugHelpState().Users, 2);
  // A module lookup is what fills the range cache.
  EXPECT_FALSE(ModuleNameOf(FunctionAddress(&sb::diag::test::NamedFunction)).empty());
  EXPECT_GT(DebugHelpState().CachedRanges, 0u);
  ReleaseDebugHelp();
  // One release of two leaves the library loaded.
  EXPECT_TRUE(DebugHelpState().Loaded);
  EXPECT_EQ(DebugHelpState().Users, 1);
  ReleaseDebugHelp();
  const auto after = DebugHelpState();
  EXPECT_FALSE(after.Loaded);
  EXPECT_EQ(after.Users, 0);
  EXPECT_EQ(after.CachedRanges, 0u);
  // One release too many registers nothing and leaves the count at 0.
  ReleaseDebugHelp();
  EXPECT_EQ(DebugHelpState().Users, 0);
  // Loaded again, symbols are there again.
  ASSERT_TRUE(LoadDebugHelp());
  // After a full unload, a fresh load answers symbols again.
  EXPECT_NE(SymbolNameOf(FunctionAddress(&sb::diag::test::NamedFunction)).find("NamedFunction"), std::string::npos);
  ReleaseDebugHelp();
}

TEST(DebugHelpLoaderTest, WithoutTheLibraryNothingIsLoadedAndTextsAreEmpty) {
  const char* saved = sb::diag::DebugHelpLibraryName;
  // `DebugHelpLibraryName` is a writable global, so pointing it at a name that cannot be loaded
  // makes `LoadDebugHelp` fail.
  sb::diag::DebugHelpLibraryName = "signbridge-missing-debug-help";
  EXPECT_FALSE(LoadDebugHelp());
  EXPECT_EQ(DebugHelpState().Users, 0);
  EXPECT_FALSE(DebugHelpState().Loaded);
  const std::uintptr_t address = FunctionAddress(&sb::diag::test::NamedFunction);
  // Without the library, no module can be made known.
  EXPECT_FALSE(sb::diag::EnsureModuleKnown(address));
  EXPECT_EQ(ModuleNameOf(address), "");
  EXPECT_EQ(SourceLineOf(address), "");
  // The `EXPECT_*` checks above are non-fatal, so this restore still runs when one of them fails,
  // and later tests get the real library.
  sb::diag::DebugHelpLibraryName = saved;
}

TEST_F(DebugHelpTest, OwnFunctionHasSymbolOffsetAndSourceLine) {
  const std::uintptr_t entry = FunctionAddress(&sb::diag::test::NamedFunction);
  EXPECT_EQ(SymbolNameOf(entry), "diag_test!sb::diag::test::NamedFunction");
  // A byte offset into the symbol is appended as "+" and the offset; 3 reads the same in decimal
  // and hex.
  EXPECT_EQ(SymbolNameOf(entry + 3), "diag_test!sb::diag::test::NamedFunction+3");
  // The same text without the "module!" prefix.
  EXPECT_EQ(sb::diag::PlainSymbolName(entry + 3), "sb::diag::test::NamedFunction+3");
  const std::string line = "test_functions.cpp#" + std::to_string(sb::diag::test::kNamedFunctionLine);
  EXPECT_EQ(SourceLineOf(entry), line);
  EXPECT_EQ(AddressName(entry), "diag_test!sb::diag::test::NamedFunction[" + line + "]");
}

// The 80-character limit applies to the symbol text with its module in front. The bracketed line
// is added after shortening and is not cut.
TEST_F(DebugHelpTest, LongSymbolTextIsShortenedBeforeTheLine) {
  const std::uintptr_t entry = FunctionAddress(&sb::diag::test::LongNamedFunctionWhoseSymbolTextIsLongerThanEightyCharactersOnceTheModuleIsInFront);
  const std::string symbol = SymbolNameOf(entry);
  ASSERT_GT(symbol.size(), 80u) << symbol;
  const std::string line = SourceLineOf(entry);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(AddressName(entry), symbol.substr(0, 40) + ".." + symbol.substr(symbol.size() - 40) + "[" + line + "]");
}

TEST_F(DebugHelpTest, AddressWithoutSymbolIsNamedByItsOffsetInTheModule) {
  // The program's own image header: inside its image, covered by no symbol.
  const std::uintptr_t header = Address(sb::diag::test::OwnImageStart()) + 0x10;
  // Without a symbol the offset from the module base is printed in hex without "0x": 0x10 gives
  // "+10".
  EXPECT_EQ(SymbolNameOf(header), "diag_test!+10");
  EXPECT_EQ(SourceLineOf(header), "");
  EXPECT_EQ(AddressName(header), "diag_test!+10");
}

// A stack variable lies in no module, so the text is "!" followed by the address in lowercase "0x"
// hex, with no offset.
TEST_F(DebugHelpTest, AddressInNoModuleIsNamedByItsValue) {
  int onTheStack = 0;
  const std::uintptr_t address = Address(&onTheStack);
  EXPECT_EQ(ModuleNameOf(address), "");
  char expected[40];
  std::snprintf(expected, sizeof expected, "!0x%llx", static_cast<unsigned long long>(address));
  EXPECT_EQ(SymbolNameOf(address), expected);
  // The failed probe is remembered: asking again answers from the cache and still finds nothing.
  EXPECT_TRUE(sb::diag::EnsureModuleKnown(address));
  EXPECT_EQ(ModuleNameOf(address), "");
}

TEST(DescribeLocalTest, FourByteLocalsAreDescribedWithTypeAndValue) {
  std::uint32_t frame[4] = {0, 0x2a, 0, 0xfffffffe};
  // Frame-relative locals are read from this base plus their offset; it is reset to 0 at the end.
  sb::diag::DescribeLocalFrameBase = reinterpret_cast<std::uintptr_t>(frame);
  sb::diag::DescribedLocals().clear();
  // At offset 4 of `frame` sits `frame[1]` = 0x2a, printed in hex and decimal.
  sb::diag::DescribeLocal({"count", 4, true, 4, 6, ""});
  sb::diag::DescribeLocal({"flag", 4, false, 0, 10, ""});
  // With a type name given, that name is printed, and the parentheses after the value stay empty.
  sb::diag::DescribeLocal({"ptr", 4, true, 12, 0, "SmartPtr<TObject>"});
  // The expected output has no line for this 8-byte local.
  sb::diag::DescribeLocal({"wide", 8, true, 0, 6, ""});
  // An unrecognised basic type is printed as "<unknown>"; like "flag", this local is not
  // frame-relative, and its value shows as 0.
  sb::diag::DescribeLocal({"odd", 4, false, 0, 99, ""});
  EXPECT_EQ(sb::diag::DescribedLocals(),
            "    int count=0x2a (42)\n"
            "    bool flag=0x0 (0)\n"
            "    SmartPtr<TObject> ptr=0xfffffffe ()\n"
            "    <unknown> odd=0x0 (0)\n");
  sb::diag::DescribeLocalFrameBase = 0;
  sb::diag::DescribedLocals().clear();
}

}  // namespace
