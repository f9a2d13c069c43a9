// The replies `signbridge client` prints: the host writes every character outside ASCII as a
// \uXXXX escape, which leaves a Russian text unreadable on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace sb::tools {

// `json` with each \uXXXX escape (or surrogate pair) of a visible character outside ASCII
// written as the character in UTF-8, so that the text stays the same JSON. Escapes of control,
// format and direction characters (C1 controls, zero-width characters, bidirectional overrides,
// line and paragraph separators), of lone surrogates and of ASCII stay as they are, and control
// bytes that arrive unescaped (C0 and DEL) are escaped: what a host sends cannot move the
// terminal's cursor, hide text or reorder the line. Other bytes are copied unchanged.
[[nodiscard]] std::string ReadableJson(std::string_view json);

}  // namespace sb::tools
