/*
 * Converts between COM BSTR strings and the byte strings the OpenSSL service works with, and
 * decodes and encodes base64 and hex. TextBytes turns caller text into UTF-8 or Windows-1251 bytes
 * according to TextMode, while AsciiText and the two BSTR allocators cover the plain-ASCII paths.
 * Input errors go to FailInput, with the caller's `what` label put in front of the message. Base64
 * decoding is one template shared by wide and narrow input, and it streams decoded bytes to a sink
 * in chunks, so large input never needs a buffer of its full decoded size. OpenSslReason reads
 * OpenSSL's error queue for messages and then empties it.
 */
#include "services/openssl/text_codec.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "com/bstr_util.h"
#include "platform/text_conversion.h"
#include "services/openssl/service_error.h"

namespace sb::openssl_service {

// Takes the most recent entry of OpenSSL's error queue and formats its reason as " (reason)", or
// returns empty when there is none. The queue is always cleared, so a later failure never reports
// this one's reason.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  std::string result;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) result = std::string(" (") + reason + ")";
  }
  ERR_clear_error();
  return result;
}

// ASCII text is copied unit by unit in every mode. Otherwise kAnsi demands an exact Windows-1251
// round trip, and kUtf16 always yields UTF-8. The remaining mode returns the 1251 bytes only when
// the round trip is exact and those bytes are also valid UTF-8, and UTF-8 otherwise.
std::string TextBytes(BSTR text, TextMode mode, const char* what) {
  const UINT length = SysStringLen(text);
  bool ascii = true;
  for (UINT i = 0; i < length && ascii; ++i) ascii = text[i] < 0x80;
  if (ascii) {
    std::string out(length, '\0');
    for (UINT i = 0; i < length; ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  const std::wstring wide = sb::com::WideFromBstr(text);
  if (mode != TextMode::kUtf16) {
    std::string ansi;
    std::wstring back;
    // Windows-1251 is one of the platform's own code pages and is never refused.
    if (!sb::platform::TryWideToMultiByte(wide, 1251, ansi) || !sb::platform::TryMultiByteToWide(ansi, 1251, back)) {
      FailService("Кодовая страница Windows-1251 недоступна");
    }
    // The conversion back equals the original only when every character has a place in the code
    // page.
    const bool exact = back == wide;
    if (mode == TextMode::kAnsi) {
      if (!exact) FailInput(std::string(what) + ": текст содержит символы вне кодовой страницы Windows-1251");
      return ansi;
    }
    if (exact && sb::platform::IsValidUtf8(ansi)) return ansi;
  }
  return sb::platform::Utf8FromWide(wide);
}

// Refuses any unit of 0x80 or above and any embedded NUL, so the result holds exactly the BSTR's
// length in ASCII bytes.
std::string AsciiText(BSTR text, const char* what) {
  const UINT length = SysStringLen(text);
  std::string out(length, '\0');
  for (UINT i = 0; i < length; ++i) {
    if (text[i] >= 0x80 || text[i] == 0) FailInput(std::string(what) + ": недопустимый символ в тексте");
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

// The caller owns the returned BSTR and frees it with SysFreeString. Failure to allocate throws
// with E_OUTOFMEMORY rather than returning null.
BSTR AllocBstrFromUtf8(std::string_view text) {
  const std::u16string wide = sb::platform::Utf16FromUtf8(text);
  BSTR out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (out == nullptr) throw ServiceError(E_OUTOFMEMORY, "Недостаточно памяти");
  return out;
}

BSTR AllocBstrFromAscii(std::string_view text) {
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (out == nullptr) throw ServiceError(E_OUTOFMEMORY, "Недостаточно памяти");
  // Each byte is zero-extended to one OLECHAR, so bytes 0x80 to 0xFF become the code units U+0080
  // to U+00FF.
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
  return out;
}

namespace {

// Maps each ASCII code to its 6-bit value: -1 for characters outside the alphabet, -2 for the '='
// padding and -3 for whitespace, which decoding skips.
constexpr std::array<signed char, 128> MakeBase64Table() {
  std::array<signed char, 128> table{};
  for (auto& v : table) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<std::size_t>(alphabet[i])] = static_cast<signed char>(i);
  table['='] = -2;
  table[' '] = -3;
  table['\t'] = -3;
  table['\r'] = -3;
  table['\n'] = -3;
  return table;
}
constexpr auto kBase64 = MakeBase64Table();

// The alphabet's values moved to their place in a group of four characters (the first character
// gives the top six of the 24 bits), and the top bit for every character outside the alphabet: a
// group is four lookups joined by OR.
constexpr std::uint32_t kNotInGroup = 0x80000000u;
// Example: "TWFu" has the values 19, 22, 5 and 46. Shifted by 18, 12, 6 and 0 and joined by OR,
// they give 0x4D616E, the three bytes of "Man".
constexpr std::array<std::array<std::uint32_t, 128>, 4> MakeGroupTables() {
  std::array<std::array<std::uint32_t, 128>, 4> tables{};
  for (std::size_t position = 0; position < 4; ++position) {
    for (std::size_t c = 0; c < 128; ++c) {
      const int v = kBase64[c];
      tables[position][c] = v >= 0 ? static_cast<std::uint32_t>(v) << (18 - 6 * position) : kNotInGroup;
    }
  }
  return tables;
}
constexpr auto kGroupTables = MakeGroupTables();

// Decodes into a 48 KiB stack buffer and passes it to `sink` whenever it fills, and once more at
// the end. The fast path handles aligned groups of four alphabet characters, and the slow path
// handles whitespace, padding and errors one character at a time. The four spare bytes hold the up
// to three a slow-path group adds before its flush check.
template <typename Char>
void DecodeBase64Impl(const Char* text, std::size_t length, const char* what,
                      const std::function<void(const unsigned char*, std::size_t)>& sink) {
  constexpr std::size_t kChunk = 48 * 1024;
  unsigned char out[kChunk + 4];
  std::size_t used = 0;
  std::uint32_t quad = 0;
  int count = 0;
  int padding = 0;
  auto bad = [&]() { FailInput(std::string(what) + ": неверный формат base64"); };
  auto unit = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[k]));
  };
  for (std::size_t i = 0; i < length; ++i) {
    // Fast path: whole groups of four alphabet characters.
    while (count == 0 && i + 4 <= length && used + 3 <= kChunk) {
      const std::uint32_t a = unit(i), b = unit(i + 1), c = unit(i + 2), d = unit(i + 3);
      // Any wide unit of 128 or above leaves the fast path; the slow path then refuses it.
      if ((a | b | c | d) >= 128) break;
      const std::uint32_t group = kGroupTables[0][a] | kGroupTables[1][b] | kGroupTables[2][c] | kGroupTables[3][d];
      // Padding or whitespace in the group sets the top bit, and the slow path takes over.
      if ((group & kNotInGroup) != 0) break;
      out[used] = static_cast<unsigned char>(group >> 16);
      out[used + 1] = static_cast<unsigned char>(group >> 8);
      out[used + 2] = static_cast<unsigned char>(group);
      used += 3;
      i += 4;
    }
    if (used >= kChunk) {
      sink(out, used);
      used = 0;
    }
    // The fast path may have consumed the rest of the text.
    if (i >= length) break;
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[i]));
    if (c >= 128) bad();
    const int v = kBase64[c];
    if (v == -3) continue;
    if (v == -1) bad();
    // '=' shifts in zero bits, so the decoded bytes stay aligned.
    if (v == -2) {
      ++padding;
      quad <<= 6;
      ++count;
    } else {
      // An alphabet character after a '=' is refused, so padding can only end a group.
      if (padding != 0) bad();
      quad = (quad << 6) | static_cast<std::uint32_t>(v);
      ++count;
    }
    if (count == 4) {
      // At most two '=' per group; "T===" is refused.
      if (padding > 2) bad();
      out[used++] = static_cast<unsigned char>(quad >> 16);
      // Each '=' drops one trailing byte: "TQ==" gives one byte and "TWE=" gives two.
      if (padding < 2) out[used++] = static_cast<unsigned char>(quad >> 8);
      if (padding < 1) out[used++] = static_cast<unsigned char>(quad);
      count = 0;
      quad = 0;
      if (used >= kChunk) {
        sink(out, used);
        used = 0;
      }
      // A padded group ends the data, and any later group or stray character is refused.
      if (padding != 0) {
        // Only whitespace may follow the padding.
        for (std::size_t k = i + 1; k < length; ++k) {
          const auto r = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[k]));
          if (r >= 128 || kBase64[r] != -3) bad();
        }
        break;
      }
    }
  }
  // A trailing partial group such as "TWF" is refused, so the characters other than whitespace
  // must come in fours.
  if (count != 0) bad();
  if (used != 0) sink(out, used);
}

}  // namespace

// The sink may be called several times, with at most 48 KiB each time.
void DecodeBase64Stream(const OLECHAR* text, std::size_t length, const char* what,
                        const std::function<void(const unsigned char*, std::size_t)>& sink) {
  DecodeBase64Impl(text, length, what, sink);
}

Bytes DecodeBase64(std::string_view text, const char* what) {
  Bytes out;
  // Three bytes per four characters; whitespace and padding only make this an overestimate.
  out.reserve(text.size() / 4 * 3);
  DecodeBase64Impl(text.data(), text.size(), what,
                   [&](const unsigned char* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

std::string EncodeBase64(std::span<const unsigned char> bytes) {
  // 4 * ceil(n / 3) characters plus one byte for the NUL that EVP_EncodeBlock writes; 5 bytes give
  // 9 bytes of room and n = 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns false for empty or odd-length text or any non-hex digit, leaving `out` untouched. Either
// letter case is accepted: "0aFF" gives {0x0A, 0xFF}.
bool DecodeHex(std::string_view text, Bytes& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes result(text.size() / 2);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    result[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  out = std::move(result);
  return true;
}

}  // namespace sb::openssl_service
