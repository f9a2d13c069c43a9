/*
 * Handles the code-page conversions off Windows, using a few single-byte tables and a built-in
 * UTF-8 codec. TableFor maps a code page to its table, gives a null table for UTF-8, or refuses
 * the page with last error 87. From wide text, UTF-8 output goes through WideToUtf8, and
 * single-byte output comes from a reverse search of the table for each unit. To wide text, UTF-8
 * input is decoded one sequence at a time and re-encoded as UTF-16. A single-byte table is indexed
 * directly: its 128 entries give the values of bytes 0x80 to 0xFF, and lower bytes stand for
 * themselves.
 */
#include "platform/text_conversion.h"

#include <array>
#include <optional>

#include "platform/code_page_tables.h"
#include "platform/last_error.h"

namespace sb::platform {
namespace {

using Table = std::array<std::uint16_t, 128>;

constexpr char32_t kReplacement = 0xFFFD;

// The table of a single-byte code page: false for a page this layer does not know; `table`
// stays null for UTF-8.
bool TableFor(std::uint32_t code_page, const Table*& table) {
  switch (code_page) {
    // Pages 0 and 3 share kAnsiTable, and page 1 shares the table of 866.
    case 0:
    case 3: table = &detail::kAnsiTable; return true;
    case 1251: table = &detail::kCp1251; return true;
    case 1:
    case 866: table = &detail::kCp866; return true;
    case 1252: table = &detail::kCp1252; return true;
    case kCodePageUtf8: table = nullptr; return true;
    // Only an unknown page sets the last error; callers have already cleared `out`.
    default: SetLastErrorCode(kErrorInvalidParameter); return false;
  }
}

// The caller must pass a scalar value of at most 0x10FFFF. For example, U+041F gives 0xC0|0x10 =
// 0xD0 and then 0x80|0x1F = 0x9F.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto unit = static_cast<char32_t>(text[i]);
    // Values past 0x10FFFF can only occur where wchar_t is 32 bits wide.
    if (unit > 0x10FFFF) {
      unit = kReplacement;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < text.size()) {
        auto next = static_cast<char32_t>(text[i + 1]);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the low
          // unit.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
          ++i;
        } else {
          // A high surrogate followed by a non-surrogate becomes U+FFFD, and the following unit is
          // converted on its own in the next round.
          unit = kReplacement;
        }
      } else {
        unit = kReplacement;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unit = kReplacement;
    }
    AppendUtf8(out, unit);
  }
  return out;
}

// Decodes one UTF-8 sequence starting at bytes[i]; invalid input yields U+FFFD for each
// maximal ill-formed subpart, as the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view bytes, std::size_t& i) {
  // The caller keeps i below bytes.size(). A byte that is refused outright, such as 0xFF or 0xC0,
  // is consumed here and gives one U+FFFD.
  const auto b0 = static_cast<unsigned char>(bytes[i++]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
    // Narrowing the range of the first continuation byte refuses overlong three- and four-byte
    // forms (after E0, F0), encoded surrogates (after ED), and values past 0x10FFFF (after F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= bytes.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The offending byte is not consumed, so it starts the next sequence: E0 41 gives U+FFFD and
    // then 'A'.
    if (b < lo || b > hi) return kReplacement;
    // Only the first continuation byte has a narrowed range; the later ones take any value from
    // 0x80 to 0xBF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

// Runs a linear search over the 128 entries, and the first match gives the byte 0x80 + index.
// Units below 0x80 map to themselves without a search.
std::optional<unsigned char> EncodeSingleByte(const Table& table, char32_t unit) {
  if (unit < 0x80) return static_cast<unsigned char>(unit);
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (table[k] == unit) return static_cast<unsigned char>(0x80 + k);
  }
  return std::nullopt;
}

}  // namespace

bool TryWideToMultiByte(std::wstring_view text, std::uint32_t code_page, std::string& out) {
  out.clear();
  // Empty input succeeds before the page is looked at, so even an unknown page gives true.
  if (text.empty()) return true;
  const Table* table = nullptr;
  if (!TableFor(code_page, table)) return false;
  if (table == nullptr) {
    out = WideToUtf8(text);
    return true;
  }
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<char32_t>(text[i]);
    // A surrogate pair stands for one character, which no single-byte page has.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
        static_cast<char32_t>(text[i + 1]) >= 0xDC00 && static_cast<char32_t>(text[i + 1]) <= 0xDFFF) {
      // A whole pair yields only one output byte, looked up from its high surrogate.
      ++i;
    }
    // A unit that is not in the table becomes '?'; the conversion itself never fails.
    out.push_back(static_cast<char>(EncodeSingleByte(*table, unit).value_or('?')));
  }
  return true;
}

bool TryMultiByteToWide(std::string_view bytes, std::uint32_t code_page, std::wstring& out) {
  out.clear();
  if (bytes.empty()) return true;
  const Table* table = nullptr;
  if (!TableFor(code_page, table)) return false;
  // Every input byte yields at most one UTF-16 unit (a four-byte sequence yields two), so this
  // reserve covers the whole output.
  out.reserve(bytes.size());
  if (table == nullptr) {
    for (std::size_t i = 0; i < bytes.size();) AppendUtf16(out, DecodeUtf8(bytes, i));
    return true;
  }
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // A byte of 0x80 or above indexes the table at b - 0x80; for example, 0xE0 reads entry 0x60.
    out.push_back(static_cast<wchar_t>(b < 0x80 ? b : (*table)[b - 0x80u]));
  }
  return true;
}

}  // namespace sb::platform
