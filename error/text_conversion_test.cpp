/*
 * Tests the throwing conversions on every platform: UTF-8 round trips, surrogate pairs, embedded
 * zeros, explicit Cyrillic code pages, replacement of invalid input, and rejection of unknown code
 * pages unless the input is empty.
 */
#include "error/text_conversion.h"

#include <gtest/gtest.h>

#include "error/exceptions.h"
#include "platform/last_error.h"

namespace {

TEST(TextConversion, Utf8RoundTripKeepsEveryCharacter) {
  const std::wstring text = L"Подпись неверна";
  const std::string utf8 = WideToMultiByte(text, kCodePageUtf8);
  // The expected bytes are spelled out, so a change in the encoder shows up as a byte difference.
  EXPECT_EQ(utf8.size(), 29u);  // 14 Cyrillic letters of two bytes and one blank
  EXPECT_EQ(utf8, "\xD0\x9F\xD0\xBE\xD0\xB4\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C \xD0\xBD\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBD\xD0\xB0");
  EXPECT_EQ(MultiByteToWide(utf8, kCodePageUtf8), text);

  // Characters outside the basic plane travel as surrogate pairs.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::wstring pair = MultiByteToWide(emoji, kCodePageUtf8);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0], 0xD83D);
  EXPECT_EQ(pair[1], 0xDE00);
  EXPECT_EQ(WideToMultiByte(pair, kCodePageUtf8), emoji);
}



// The explicit lengths make the zero byte part of the expected string instead of ending it.
TEST(TextConversion, EmbeddedZerosAreConvertedNotTerminating) {
  const std::wstring wide{L'a', L'\0', L'б'};
  const std::string utf8 = WideToMultiByte(wide, kCodePageUtf8);
  EXPECT_EQ(utf8, std::string("a\0\xD0\xB1", 4));
  EXPECT_EQ(MultiByteToWide(utf8, kCodePageUtf8), wide);
  // Code page 1251 encodes each character as one byte, so three characters give three bytes.
  EXPECT_EQ(WideToMultiByte(wide, 1251), std::string("a\0\xE1", 3));
}


TEST(TextConversion, ExplicitCyrillicCodePages) {
  // The two UTF-8 bytes of one letter, read in 1251, decode to two separate characters.
  EXPECT_EQ(MultiByteToWide("\xD0\xB0", 1251), (std::wstring{wchar_t{0x0420}, wchar_t{0x00B0}}));
  EXPECT_EQ(MultiByteToWide("\xE0\xFF", 1251), L"ая");
  EXPECT_EQ(MultiByteToWide("\xA0\xEF", 866), L"ая");
  EXPECT_EQ(WideToMultiByte(L"Подпись", 1251), "\xCF\xEE\xE4\xEF\xE8\xF1\xFC");
}

TEST(TextConversion, InvalidInputIsReplacedNotRejected) {
  // The literal is split so that 'b' is not read as part of the hex escape.
  EXPECT_EQ(MultiByteToWide("a\xFF" "b", kCodePageUtf8), L"a\xFFFD" L"b");
  const std::wstring lone_high{L'x', wchar_t{0xD800}, L'y'};
  EXPECT_EQ(WideToMultiByte(lone_high, kCodePageUtf8), "x\xEF\xBF\xBDy");
}

// Empty input succeeds even with a code page that would otherwise be rejected.
TEST(TextConversion, UnknownCodePageThrowsInvalidParameterUnlessInputIsEmpty) {
  EXPECT_EQ(WideToMultiByte(L"", 12345), "");
  EXPECT_EQ(MultiByteToWide("", 12345), L"");
  for (const std::uint32_t cp : {4242u, 12345u}) {
    sb::platform::SetLastErrorCode(0);
    try {
      WideToMultiByte(L"x", cp);
      ADD_FAILURE() << "code page " << cp << " was accepted";
    } catch (const ESystemException& error) {
      // The message is expected to carry the error code 87.
      EXPECT_NE(std::string(error.what()).find("87"), std::string::npos) << error.what();
    }
    EXPECT_THROW(MultiByteToWide("x", cp), ESystemException) << cp;
  }
}

}  // namespace
