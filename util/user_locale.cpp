/*
 * Builds the process-wide user locale: a std::locale is chosen, then three 256-entry tables
 * classify and case-map each narrow byte as the character it stands for in the ANSI code page. The
 * per-platform wide ToLower, ToUpper and IsAlpha feed those tables. UserLocale builds the object
 * on first call and returns the same read-only instance afterwards.
 */
#include "util/user_locale.h"

#include <string>

#include "error/text_conversion.h"

namespace {

std::locale MakeUserLocale() {
  // If locale("") throws, chosen stays classic, named "C", so C.UTF-8 is still tried.
  std::locale chosen = std::locale::classic();
  try {
    chosen = std::locale("");
  } catch (const std::exception&) {
    // The settings name a locale the system does not have.
  }
  const std::string name = chosen.name();
  if (name == "C" || name == "POSIX") {
    try {
      chosen = std::locale("C.UTF-8");
    } catch (const std::exception&) {
    }
  }
  return chosen;
}

}  // namespace

TUserLocale::TUserLocale()
    : locale_(MakeUserLocale()), wide_(&std::use_facet<std::ctype<wchar_t>>(locale_)) {
  std::string bytes(256, '\0');
  for (std::size_t i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  const std::wstring chars = MultiByteToWide(bytes, kCodePageAnsi);
  for (std::size_t i = 0; i < 256; ++i) {
    const wchar_t c = i < chars.size() ? chars[i] : L'\0';
    lower_[i] = upper_[i] = static_cast<std::uint8_t>(i);
    std::uint8_t cls = 0;
    // Digit classes are kept to ASCII bytes.
    if (i < 128 && c >= L'0' && c <= L'9') cls |= kDigit | kHexDigit;
    if (i < 128 && ((c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) cls |= kHexDigit;
    if (IsAlpha(c)) cls |= kAlpha;
    classes_[i] = cls;
    // Map case only where the other-case letter exists in the code page and converts back to
    // exactly one byte.
    for (auto [table, mapped] : {std::pair{&lower_, ToLower(c)}, std::pair{&upper_, ToUpper(c)}}) {
      if (mapped == c) continue;
      const std::string back = WideToMultiByte(std::wstring(1, mapped), kCodePageAnsi);
      if (back.size() == 1 && MultiByteToWide(back, kCodePageAnsi) == std::wstring(1, mapped))
        (*table)[i] = static_cast<std::uint8_t>(back[0]);
    }
  }
}

const TUserLocale& UserLocale() {
  static const TUserLocale locale;
  return locale;
}
