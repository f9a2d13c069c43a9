// Texts from outside the tool (paths, names, values out of files) as the tool prints them: one
// line each, whatever they hold, so that a TAB or a line break in a path cannot pose as a field or
// a line of the tool's own.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sb::tools {

// `text` with its control characters written as escapes: \t, \n, \r, the other C0 controls and DEL
// as \xHH, the C1 controls (which some terminals obey) as \u00HH. Everything else, backslashes
// included (Windows paths are full of them), passes unchanged.
inline std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[8];
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace sb::tools
