// Conversion between UTF-16 text and multibyte text named by a Windows code page number.
//
// Wide strings hold UTF-16 code units, one unit per wchar_t on every platform (on Linux, where
// wchar_t is 32 bits wide, each element still holds one UTF-16 unit).
//
// Both functions:
//  - take an explicit length: zero characters inside the input are converted like any other
//    character, and the output carries no terminator;
//  - return the empty string for empty input without looking at the code page;
//  - never reject input: what the code page cannot decode or represent is substituted
//    (invalid UTF-8 and unpaired surrogates become U+FFFD, characters a single-byte code page
//    lacks become '?');
//  - throw ESystemException with ERROR_INVALID_PARAMETER (87) for a code page they do not know.
//
// Code pages: 65001 is UTF-8. On Windows every installed code page works and 0 is the system's
// ANSI code page. Elsewhere the supported pages are 1251 (Cyrillic, Windows), 866 (Cyrillic,
// DOS/OEM), 1252 (Western, Windows); 0 (the ANSI code page) and 3 (the thread's ANSI code page)
// stand for 1251, and 1 (the OEM code page) for 866.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::uint32_t kCodePageAnsi = 0;
inline constexpr std::uint32_t kCodePageOem = 1;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

std::string WideToMultiByte(std::wstring_view text, std::uint32_t code_page);
std::wstring MultiByteToWide(std::string_view bytes, std::uint32_t code_page);
