// The user locale of the runtime library's string utilities.
//
// One process-wide object, built during start-up from the user's default regional settings and
// read-only afterwards. Case mapping and character classes of wide text use the locale's wide
// character-classification facet. Narrow text is in the ANSI code page: its bytes are classified
// and case-mapped as the characters they stand for in that code page, so the letters of the ANSI
// code page count as letters; a byte whose other-case letter is not in the code page keeps its
// case.
//
// Linux: the user's settings come from the environment (LANG, LC_*). When they name no locale the
// system has, or only the plain C locale, the C.UTF-8 locale is used if present, and the classic
// locale otherwise; building the user locale never fails.
// Windows: wide text is case-mapped and classified by the system (LCMapStringEx, GetStringTypeW)
// for the user's default locale.
#pragma once

#include <array>
#include <cstdint>
#include <locale>

class TUserLocale {
 public:
  TUserLocale();

  const std::locale& Locale() const noexcept { return locale_; }

  char ToLower(char c) const noexcept { return static_cast<char>(lower_[Index(c)]); }
  char ToUpper(char c) const noexcept { return static_cast<char>(upper_[Index(c)]); }
  bool IsDigit(char c) const noexcept { return (classes_[Index(c)] & kDigit) != 0; }
  bool IsHexDigit(char c) const noexcept { return (classes_[Index(c)] & kHexDigit) != 0; }
  bool IsAlpha(char c) const noexcept { return (classes_[Index(c)] & kAlpha) != 0; }

  wchar_t ToLower(wchar_t c) const;
  wchar_t ToUpper(wchar_t c) const;

 private:
  bool IsAlpha(wchar_t c) const;
  static std::size_t Index(char c) noexcept { return static_cast<unsigned char>(c); }
  static constexpr std::uint8_t kDigit = 1, kHexDigit = 2, kAlpha = 4;

  std::locale locale_;
  const std::ctype<wchar_t>* wide_;
  std::array<std::uint8_t, 256> lower_{};
  std::array<std::uint8_t, 256> upper_{};
  std::array<std::uint8_t, 256> classes_{};
};

// The process-wide user locale (see runtime/startup.h for when it is built).
const TUserLocale& UserLocale();
