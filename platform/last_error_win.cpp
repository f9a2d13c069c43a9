/*
 * On Windows the last error is the system's own, so any Win32 call made between a set and a get
 * may replace it.
 */
#include "platform/last_error.h"

#include <windows.h>

namespace sb::platform {

std::uint32_t GetLastErrorCode() noexcept { return ::GetLastError(); }

void SetLastErrorCode(std::uint32_t code) noexcept { ::SetLastError(code); }

}  // namespace sb::platform
