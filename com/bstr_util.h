// Portable bridges between std::wstring (UTF-16 units in wchar_t) and COM strings, for code that
// builds on every platform (where OLECHAR may be a different type than wchar_t).
#pragma once

#include <string>
#include <string_view>

#include "com/com.h"

namespace sb::com {

// A new BSTR holding exactly `text` (zero units included); the caller owns it.
[[nodiscard]] BSTR AllocBstr(std::wstring_view text);

// A _bstr_t holding exactly `text`, with its explicit length.
[[nodiscard]] _bstr_t MakeBstr(std::wstring_view text);

// The whole content of a BSTR (SysStringLen units, zero units included); empty for null.
std::wstring WideFromBstr(BSTR bstr);
std::wstring WideFromBstr(const _bstr_t& bstr);

}  // namespace sb::com
