/*
 * Thin wrappers over the Microsoft C run-time's 64-bit time functions that turn seconds since the
 * epoch into broken-down UTC or local time and back, and read the current time.
 */
#include "platform/win_time.h"

#include <time.h>

namespace sb::platform {

bool UtcTm(std::int64_t seconds, std::tm& out) noexcept {
  const __time64_t t = seconds;
  return _gmtime64_s(&out, &t) == 0;
}

bool LocalTm(std::int64_t seconds, std::tm& out) noexcept {
  const __time64_t t = seconds;
  return _localtime64_s(&out, &t) == 0;
}

// _mkgmtime64 normalises out-of-range fields of `parts` in place, which is why it takes a
// non-const reference.
std::int64_t MakeUtcTime(std::tm& parts) noexcept { return static_cast<std::int64_t>(_mkgmtime64(&parts)); }

std::int64_t MakeLocalTime(std::tm& parts) noexcept { return static_cast<std::int64_t>(_mktime64(&parts)); }

std::int64_t CurrentTime() noexcept { return static_cast<std::int64_t>(_time64(nullptr)); }

}  // namespace sb::platform
