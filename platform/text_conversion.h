// Every conversion of UTF-16 text: to and from the multibyte text of a Windows code page, UTF-8
// shortcuts, UTF-16 units of wide characters, and a UTF-8 check. The throwing forms that the
// runtime library and the host use (WideToMultiByte, MultiByteToWide) are built on these in
// error/text_conversion.h; COM strings are bridged in com/bstr_util.h.
//
// Wide strings hold UTF-16 code units, one unit per wchar_t on every platform (on Linux, where
// wchar_t is 32 bits wide, each element still holds one UTF-16 unit).
//
// The code-page conversions:
//  - take an explicit length: zero characters inside the input are converted like any other
//    character, and the output carries no terminator;
//  - give the empty string for empty input without looking at the code page;
//  - never reject input: what the code page cannot decode or represent is substituted
//    (invalid UTF-8 and unpaired surrogates become U+FFFD, characters a single-byte code page
//    lacks become '?');
//  - report a code page they do not know by returning false, with the thread's last error set to
//    ERROR_INVALID_PARAMETER (87) (on Windows: whatever the system's conversion set).
//
// Code pages: 65001 is UTF-8. On Windows every installed code page works and 0 is the system's
// ANSI code page. Elsewhere the supported pages are 1251 (Cyrillic, Windows), 866 (Cyrillic,
// DOS/OEM), 1252 (Western, Windows); 0 (the ANSI code page) and 3 (the thread's ANSI code page)
// stand for 1251, and 1 (the OEM code page) for 866.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sb::platform {

inline constexpr std::uint32_t kCodePageAnsi = 0;
inline constexpr std::uint32_t kCodePageOem = 1;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

// `out` receives the converted text; on failure it is left empty.
[[nodiscard]] bool TryWideToMultiByte(std::wstring_view text, std::uint32_t code_page, std::string& out);
[[nodiscard]] bool TryMultiByteToWide(std::string_view bytes, std::uint32_t code_page, std::wstring& out);

// UTF-8, which every system knows, so these are not refused (substitution as above).
std::string Utf8FromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);
std::u16string Utf16FromUtf8(std::string_view text);

// The UTF-16 units of wide characters: where wchar_t is 32 bits wide, a character past U+FFFF
// becomes its surrogate pair; every other element is taken as one unit, as it is.
std::u16string Utf16FromWide(std::wstring_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text) noexcept;

// For code that may neither allocate nor fail (crash dumps): a forgiving UTF-8 reader over
// zero-terminated text. Each call reads one character at `p` and moves `p` past it; a lead byte
// takes the continuation bytes that follow it (at most as many as it announces), a stray
// continuation byte reads as U+FFFD. The reader never moves past the terminator.
inline char32_t NextUtf8Character(const unsigned char*& p) noexcept {
  char32_t c = *p++;
  int more = 0;
  if (c >= 0xF0) {
    c &= 0x07;
    more = 3;
  } else if (c >= 0xE0) {
    c &= 0x0F;
    more = 2;
  } else if (c >= 0xC0) {
    c &= 0x1F;
    more = 1;
  } else if (c >= 0x80) {
    c = 0xFFFD;
  }
  while (more-- > 0 && (*p & 0xC0) == 0x80) c = (c << 6) | (*p++ & 0x3F);
  return c;
}

// Hands the UTF-16 units of zero-terminated UTF-8 text to `put`, one call each (see
// NextUtf8Character), and returns their number.
template <typename Put>
std::uint32_t ForEachUtf16Unit(const char* text, Put&& put) noexcept {
  std::uint32_t units = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != '\0';) {
    char32_t c = NextUtf8Character(p);
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
      units += 2;
    } else {
      put(static_cast<std::uint16_t>(c));
      ++units;
    }
  }
  return units;
}

}  // namespace sb::platform
