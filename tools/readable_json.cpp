#include "tools/readable_json.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace sb::tools {
namespace {

// The four hexadecimal digits at `at`, if there are four.
std::optional<std::uint32_t> Hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Characters that are shown as themselves: not ASCII (whose escapes the host writes only for
// controls, quotes and backslashes), not a control, format or direction character, not a
// noncharacter.
bool IsVisible(std::uint32_t c) {
  if (c < 0xA0) return false;                    // ASCII and the C1 controls
  if (c == 0xAD || c == 0x061C) return false;    // soft hyphen, Arabic letter mark
  if (c >= 0x180B && c <= 0x180E) return false;  // Mongolian variation selectors and vowel separator
  if (c >= 0x200B && c <= 0x200F) return false;  // zero-width characters, direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;  // line and paragraph separators, embeddings, overrides
  if (c >= 0x2060 && c <= 0x206F) return false;  // word joiner, invisible operators, isolates
  if (c == 0xFEFF) return false;                 // byte order mark
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;  // interlinear annotation
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;  // noncharacters
  if ((c & 0xFFFE) == 0xFFFE) return false;      // U+xFFFE and U+xFFFF in every plane
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tags
  return c <= 0x10FFFF;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// A control byte (C0 or DEL) as a \u escape; other bytes as they are.
void AppendByte(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
    out += escape;
  } else {
    out += c;
  }
}

}  // namespace

std::string ReadableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < json.size()) {
      const std::optional<std::uint32_t> unit = json[i + 1] == 'u' ? Hex4(json, i + 2) : std::nullopt;
      if (!unit) {  // any other escape, the escaped byte included, stays
        out += c;
        AppendByte(out, json[++i]);
        continue;
      }
      std::size_t length = 6;
      std::uint32_t code = 0;  // none: a lone surrogate stays escaped
      if (IsHighSurrogate(*unit)) {
        if (i + 12 <= json.size() && json.compare(i + 6, 2, "\\u") == 0) {
          const std::optional<std::uint32_t> low = Hex4(json, i + 8);
          if (low && IsLowSurrogate(*low)) {
            code = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            length = 12;
          }
        }
      } else if (!IsLowSurrogate(*unit)) {
        code = *unit;
      }
      if (code != 0 && IsVisible(code)) {
        AppendUtf8(out, code);
      } else {
        out.append(json.substr(i, length));
      }
      i += length - 1;
      continue;
    }
    AppendByte(out, c);
  }
  return out;
}

}  // namespace sb::tools
