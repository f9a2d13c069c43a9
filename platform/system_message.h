// The system's message text for a Win32 error code or an HRESULT.
#pragma once

#include <cstdint>
#include <string>

namespace sb::platform {

// Returns the English message as the Windows message table has it, including its trailing
// "\r\n", or an empty string when the system has no message for `code`. On Windows this is
// FormatMessageW(FROM_SYSTEM | IGNORE_INSERTS) in the user's language; elsewhere a built-in
// table covers every code the library produces and the common file, memory and COM codes.
// HRESULTs of the Win32 facility (0x8007xxxx) give the message of their Win32 code.
std::wstring SystemMessage(std::uint32_t code);

}  // namespace sb::platform
