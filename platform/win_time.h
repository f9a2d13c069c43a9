// Win32-shaped time types and conversions, and the C library's broken-down time functions.
//
// On Windows SYSTEMTIME, FILETIME and the four conversions are the system's own. Elsewhere this
// layer provides them with the same valid ranges and refusals:
//  - FILETIME counts 100-nanosecond intervals since 1 January 1601 UTC; values with the top bit
//    set are refused.
//  - SYSTEMTIME holds a proleptic Gregorian date and time; SystemTimeToFileTime accepts years
//    1601 to 30827 with every field in range (day within its month, milliseconds below 1000) and
//    ignores the day of week. Refusals return 0 and set the last error to 87.
//  - OLE Automation dates count days since 30 December 1899; the fraction is the time of day,
//    taken as a positive fraction of the day also for dates before the base day (-1.25 is
//    29 December 1899 06:00). SystemTimeToVariantTime accepts years 100 to 9999 with every field in
//    range and ignores milliseconds and the day of week. VariantTimeToSystemTime accepts dates from
//    1 January 100 to 31 December 9999 23:59:59, rounds the time of day to the nearest second,
//    sets milliseconds to 0 and fills in the day of week.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/win32_types.h"

#ifndef _WIN32
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

[[nodiscard]] int SystemTimeToVariantTime(SYSTEMTIME* systemTime, double* variantTime);
[[nodiscard]] int VariantTimeToSystemTime(double variantTime, SYSTEMTIME* systemTime);
[[nodiscard]] BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
[[nodiscard]] BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
#endif

namespace sb::platform {

// Broken-down UTC / local time of a second count; false when the C library cannot break it down.
[[nodiscard]] bool UtcTm(std::int64_t seconds, std::tm& out) noexcept;
[[nodiscard]] bool LocalTm(std::int64_t seconds, std::tm& out) noexcept;
// Inverse conversions (timegm / mktime semantics, normalising `parts`); -1 when not representable.
std::int64_t MakeUtcTime(std::tm& parts) noexcept;
std::int64_t MakeLocalTime(std::tm& parts) noexcept;
// Current time from the system clock, whole seconds since 1970 UTC.
std::int64_t CurrentTime() noexcept;

}  // namespace sb::platform
