// Texts the service receives and returns: COM strings to bytes, base64, hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"

namespace sb::openssl_service {

using Bytes = std::vector<unsigned char>;

// How a text argument (a document, a stylesheet, attribute texts) becomes bytes.
//  - kAuto: the messaging host decodes the page's UTF-8 with the ANSI code page (Windows-1251)
//    before calling the service. When the text maps back through that code page exactly onto
//    valid UTF-8, those are the page's bytes; otherwise the text is taken as real UTF-16 and
//    encoded as UTF-8. Pure ASCII text is the same either way.
//  - kAnsi: always map back through Windows-1251 (refused when a character has no byte there).
//  - kUtf16: always encode the UTF-16 text as UTF-8.
enum class TextMode { kAuto, kAnsi, kUtf16 };

std::string TextBytes(BSTR text, TextMode mode, const char* what);

// The text of a BSTR that must be ASCII (base64, hex, PEM, identifiers); refused otherwise,
// naming `what` in the description.
std::string AsciiText(BSTR text, const char* what);

// A new BSTR of UTF-8 text (invalid sequences become U+FFFD; platform/text_conversion.h).
[[nodiscard]] BSTR AllocBstrFromUtf8(std::string_view text);
[[nodiscard]] BSTR AllocBstrFromAscii(std::string_view text);

// Strict base64 decoding over UTF-16 units, streaming: whitespace (space, tab, CR, LF) is skipped,
// padding only at the end; anything else is refused with a description naming `what`. `sink`
// receives the decoded bytes in chunks.
void DecodeBase64Stream(const OLECHAR* text, std::size_t length, const char* what,
                        const std::function<void(const unsigned char*, std::size_t)>& sink);
Bytes DecodeBase64(std::string_view text, const char* what);
std::string EncodeBase64(std::span<const unsigned char> bytes);

// Hex digits only, even count; false when `text` is not of that form.
[[nodiscard]] bool DecodeHex(std::string_view text, Bytes& out);

}  // namespace sb::openssl_service
