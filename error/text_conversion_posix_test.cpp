// The code page conversion of POSIX systems: the stand-in code pages and the exact substitutions.
#include "error/text_conversion.h"

#include <gtest/gtest.h>

#include "error/exceptions.h"
#include "platform/last_error.h"

namespace {

TEST(TextConversion, AnsiCodePageIsWindows1251AndDistinctFromUtf8) {
  // The UTF-8 bytes of "а" read byte by byte in the ANSI code page are two characters.
  const std::wstring decoded = MultiByteToWide("\xD0\xB0", kCodePageAnsi);
  EXPECT_EQ(decoded, (std::wstring{wchar_t{0x0420}, wchar_t{0x00B0}}));
  EXPECT_EQ(MultiByteToWide("\xD0\xB0", 1251), decoded);

  // Every byte of 1251, 866 and 1252 decodes to one unit and encodes back to itself.
  for (const std::uint32_t cp : {0u, 1u, 1251u, 866u, 1252u}) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::wstring wide = MultiByteToWide(all, cp);
    ASSERT_EQ(wide.size(), all.size()) << cp;
    EXPECT_EQ(WideToMultiByte(wide, cp), all) << "code page " << cp;
  }
  EXPECT_EQ(MultiByteToWide("\xE0\xFF", 1251), L"ая");
  EXPECT_EQ(MultiByteToWide("\xA0\xEF", 866), L"ая");
  EXPECT_EQ(MultiByteToWide("\x80\xE9", 1252), L"€é");
}

TEST(TextConversion, SubstitutesInsteadOfRejecting) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"\xFF", L"\xFFFD"},                       // byte that never starts a sequence
      {"a\xD0", L"a\xFFFD"},                     // truncated sequence at the end
      {"\xD0z", L"\xFFFDz"},                     // lead byte followed by ASCII
      {"\xC0\xAF", L"\xFFFD\xFFFD"},             // overlong form
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},   // encoded surrogate
      {"\xE2\x82", L"\xFFFD"},                   // maximal subpart counts once
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(MultiByteToWide(c.utf8, kCodePageUtf8), c.wide) << c.utf8;

  // Unpaired surrogates come out as U+FFFD, paired ones as one character.
  const std::wstring lone_high{L'x', wchar_t{0xD800}, L'y'};
  EXPECT_EQ(WideToMultiByte(lone_high, kCodePageUtf8), "x\xEF\xBF\xBDy");
  const std::wstring lone_low{wchar_t{0xDC00}};
  EXPECT_EQ(WideToMultiByte(lone_low, kCodePageUtf8), "\xEF\xBF\xBD");

  // A character the single-byte page lacks becomes '?', a surrogate pair one '?'.
  EXPECT_EQ(WideToMultiByte(L"a€ж", 866), "a?\xA6");
  const std::wstring pair{wchar_t{0xD83D}, wchar_t{0xDE00}};
  EXPECT_EQ(WideToMultiByte(pair, 1251), "?");
}

TEST(TextConversion, UnknownCodePageThrowsInvalidParameterUnlessInputIsEmpty) {
  EXPECT_EQ(WideToMultiByte(L"", 12345), "");
  EXPECT_EQ(MultiByteToWide("", 12345), L"");
  for (const std::uint32_t cp : {2u, 437u, 12345u, 65000u}) {
    sb::platform::SetLastErrorCode(0);
    EXPECT_THROW(WideToMultiByte(L"x", cp), ESystemException) << cp;
    EXPECT_EQ(sb::platform::GetLastErrorCode(), sb::platform::kErrorInvalidParameter);
    EXPECT_THROW(MultiByteToWide("x", cp), ESystemException) << cp;
  }
}

}  // namespace
