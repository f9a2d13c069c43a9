// The platform's text conversions: status results instead of exceptions, the UTF-8 shortcuts and
// the UTF-16 helpers. The substitution rules of every code page are checked through the throwing
// forms built on these (error/text_conversion_test.cpp).
#include "platform/text_conversion.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/last_error.h"

namespace {

using namespace sb::platform;

TEST(PlatformTextConversion, UnknownCodePageIsReportedNotThrownUnlessInputIsEmpty) {
  std::string narrow = "stale";
  std::wstring wide = L"stale";
  EXPECT_TRUE(TryWideToMultiByte(L"", 12345, narrow));
  EXPECT_TRUE(TryMultiByteToWide("", 12345, wide));
  EXPECT_EQ(narrow, "");
  EXPECT_EQ(wide, L"");
  for (const std::uint32_t cp : {4242u, 12345u}) {
    narrow = "stale";
    wide = L"stale";
    SetLastErrorCode(0);
    EXPECT_FALSE(TryWideToMultiByte(L"x", cp, narrow)) << cp;
    EXPECT_EQ(GetLastErrorCode(), kErrorInvalidParameter) << cp;
    EXPECT_EQ(narrow, "") << cp;
    SetLastErrorCode(0);
    EXPECT_FALSE(TryMultiByteToWide("x", cp, wide)) << cp;
    EXPECT_EQ(GetLastErrorCode(), kErrorInvalidParameter) << cp;
    EXPECT_EQ(wide, L"") << cp;
  }
}

TEST(PlatformTextConversion, KnownCodePagesConvert) {
  std::string narrow;
  ASSERT_TRUE(TryWideToMultiByte(L"Подпись", 1251, narrow));
  EXPECT_EQ(narrow, "\xCF\xEE\xE4\xEF\xE8\xF1\xFC");
  std::wstring wide;
  ASSERT_TRUE(TryMultiByteToWide("\xE0\xFF", 1251, wide));
  EXPECT_EQ(wide, L"ая");
}

TEST(PlatformTextConversion, Utf8ShortcutsRoundTripAndSubstitute) {
  const std::wstring text{L'П', L'\0', wchar_t{0xD83D}, wchar_t{0xDE00}};
  const std::string utf8("\xD0\x9F\0\xF0\x9F\x98\x80", 7);
  EXPECT_EQ(Utf8FromWide(text), utf8);
  EXPECT_EQ(WideFromUtf8(utf8), text);
  EXPECT_EQ(Utf16FromUtf8(utf8), (std::u16string{u'П', u'\0', char16_t{0xD83D}, char16_t{0xDE00}}));
  EXPECT_EQ(WideFromUtf8("a\xFF" "b"), L"a\xFFFD" L"b");
  EXPECT_EQ(Utf8FromWide(std::wstring{L'x', wchar_t{0xD800}}), "x\xEF\xBF\xBD");
}

TEST(PlatformTextConversion, Utf16FromWideSplitsOnlyWholeCharactersPastTheBasicPlane) {
  EXPECT_EQ(Utf16FromWide(L"aж"), u"aж");
  const std::wstring units{wchar_t{0xD83D}, wchar_t{0xDE00}};
  EXPECT_EQ(Utf16FromWide(units), (std::u16string{char16_t{0xD83D}, char16_t{0xDE00}}));
  if constexpr (sizeof(wchar_t) == 4) {
    EXPECT_EQ(Utf16FromWide(std::wstring(1, static_cast<wchar_t>(0x1F600))),
              (std::u16string{char16_t{0xD83D}, char16_t{0xDE00}}));
  }
}

TEST(PlatformTextConversion, IsValidUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xD0\x9F\xD0\xBE", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // an encoded surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xD0", false},              // cut short
      {"\x80", false},              // a stray continuation byte
      {"\xD0" "a", false},          // a lead byte without its continuation
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
}

// The crash-time reader: the count it returns is always the number of units it handed out.
TEST(PlatformTextConversion, ForEachUtf16UnitCountsWhatItHandsOut) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> units;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {'a', 'b'}},
      {"\xD0\x9F", {0x041F}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\x80z", {0xFFFD, 'z'}},
      {"\xF0z", {0x0000, 'z'}},  // a lead byte cut short keeps what it had read
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> seen;
    const std::uint32_t count = ForEachUtf16Unit(c.text, [&](std::uint16_t unit) { seen.push_back(unit); });
    EXPECT_EQ(seen, c.units) << c.text;
    EXPECT_EQ(count, seen.size()) << c.text;
  }
}

}  // namespace
