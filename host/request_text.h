// Request texts as the signing service receives them: decoded with the ANSI code page straight
// into a new COM string, with no copy in between (a document can be tens of megabytes).
#pragma once

#include <cstddef>
#include <functional>

#include "com/com.h"

namespace sb::host {

// Told of each stretch [begin, end) of the text once it has been converted and is not needed
// again, in order from the start of the text.
using ConvertedText = std::function<void(const char* begin, const char* end)>;

// A new COM string holding `length` bytes of `text` decoded with the ANSI code page (one unit per
// byte on a single-byte code page); the caller owns it. `converted` may be empty. A failure raises
// a COM error.
[[nodiscard]] BSTR AnsiBstr(const char* text, std::size_t length, const ConvertedText& converted = {});

}  // namespace sb::host
