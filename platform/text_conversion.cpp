/*
 * UTF-8 shortcuts over the code-page conversions, which reduce a refusal to an empty result. Also
 * here: UTF-16 helpers and a UTF-8 validator that use no code page.
 */
#include "platform/text_conversion.h"

namespace sb::platform {

// UTF-8 is known to every system: a refusal is not possible here, and would leave the text empty.
std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  if (!TryWideToMultiByte(text, kCodePageUtf8, out)) out.clear();
  return out;
}

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  if (!TryMultiByteToWide(text, kCodePageUtf8, out)) out.clear();
  return out;
}

std::u16string Utf16FromUtf8(std::string_view text) {
  const std::wstring wide = WideFromUtf8(text);
  std::u16string out(wide.size(), u'\0');
  // Wide strings already hold UTF-16 units, so each element is copied as one unit and nothing is
  // split or joined.
  for (std::size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<char16_t>(wide[i]);
  return out;
}

std::u16string Utf16FromWide(std::wstring_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (const wchar_t c : text) {
    const auto cp = static_cast<char32_t>(c);
    // For U+1F600, cp - 0x10000 is 0xF600: the high unit is 0xD800 + 0x3D = 0xD83D and the low
    // unit is 0xDC00 + 0x200 = 0xDE00. Where wchar_t is 16 bits this branch never runs.
    if (cp > 0xFFFF && cp <= 0x10FFFF) {  // a whole character in a 32-bit wchar_t
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

bool IsValidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
    } else {
      return false;
    }
    // A lead byte at index i needs its `extra` continuation bytes at i+1 to i+extra, so text that
    // ends earlier is refused.
    if (i + extra >= s.size()) return false;
    // 0x3F >> extra keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two-, three-
    // or four-byte forms.
    std::uint32_t cp = c & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // C0 AF decodes to 0x2F, which is below the two-byte minimum of 0x80, so this overlong form is
    // refused. The range checks also refuse surrogates and values past 0x10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace sb::platform
