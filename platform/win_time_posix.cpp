/*
 * Provides the Win32 time conversions off Windows, working in day numbers where 1 January 1970 is
 * day 0. DaysFromCivil and CivilFromDays convert between proleptic Gregorian dates and those
 * numbers, FieldsValid checks a SYSTEMTIME before it is converted, and FillDate writes a day
 * number and a second of the day back into one. The anchor constants shift day numbers to the 1601
 * FILETIME epoch and the 1899 OLE epoch. The sb::platform functions are thin wrappers over the C
 * library's time calls.
 */
#include "platform/win_time.h"

#include <cmath>

#include "platform/last_error.h"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kTicksPerSecond = 10000000;

// Days since 1 January 1970 of a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so the leap day falls at the end of the year. January and
  // February belong to the previous year, and their day of the year runs from 306 onward.
  y -= m <= 2 ? 1 : 0;
  // Floor division, so years before 0 fall in the era below.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 1970, era 4 contributes 584388 days and doe is 135080; subtracting 719468 brings
  // that date to day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil, taking any day number and giving its date.
constexpr CivilDate CivilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year because the internal year begins in
  // March.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool IsLeap(unsigned year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr unsigned DaysInMonth(unsigned year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool FieldsValid(const SYSTEMTIME& st, unsigned minYear, unsigned maxYear) noexcept {
  // Month is checked before DaysInMonth is called, and the && stops early, so DaysInMonth never
  // indexes its array outside 1 to 12.
  return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

// Day of week (0 = Sunday) of a day counted from 1 January 1970, a Thursday.
constexpr WORD DayOfWeek(std::int64_t days) noexcept {
  // % gives a negative remainder for days before 1970, and adding 7 keeps the sum positive. Adding
  // 4 makes day 0 a Thursday, so day -1 gives (−1+11)%7 = 3, a Wednesday.
  return static_cast<WORD>(((days % 7) + 7 + 4) % 7);
}

// secondOfDay must lie in 0 to 86399, which both callers keep.
void FillDate(SYSTEMTIME& st, std::int64_t daysSince1970, std::int64_t secondOfDay, unsigned ms) noexcept {
  const CivilDate date = CivilFromDays(daysSince1970);
  st.wYear = static_cast<WORD>(date.year);
  st.wMonth = static_cast<WORD>(date.month);
  st.wDay = static_cast<WORD>(date.day);
  st.wDayOfWeek = DayOfWeek(daysSince1970);
  st.wHour = static_cast<WORD>(secondOfDay / 3600);
  st.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  st.wSecond = static_cast<WORD>(secondOfDay % 60);
  st.wMilliseconds = static_cast<WORD>(ms);
}

const std::int64_t kDays1601 = DaysFromCivil(1601, 1, 1);    // relative to 1970
const std::int64_t kDaysOleBase = DaysFromCivil(1899, 12, 30);
// The accepted OLE range runs from 1 January 100 up to, but not including, 1 January 10000.
const double kOleMin = static_cast<double>(DaysFromCivil(100, 1, 1) - kDaysOleBase);
const double kOleEnd = static_cast<double>(DaysFromCivil(10000, 1, 1) - kDaysOleBase);

}  // namespace

int SystemTimeToVariantTime(SYSTEMTIME* systemTime, double* variantTime) {
  if (systemTime == nullptr || variantTime == nullptr || !FieldsValid(*systemTime, 100, 9999)) return 0;
  const SYSTEMTIME& st = *systemTime;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDaysOleBase;
  // Milliseconds are not used.
  const double fraction = static_cast<double>(st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / kSecondsPerDay;
  *variantTime = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
  return 1;
}

int VariantTimeToSystemTime(double variantTime, SYSTEMTIME* systemTime) {
  // Also refuses NaN: every comparison with it is false.
  if (systemTime == nullptr || !(variantTime >= kOleMin && variantTime < kOleEnd)) return 0;
  // Truncation toward zero, with fabs, reads -1.25 as day -1 with fraction 0.25, which is 21600
  // seconds, so 06:00.
  auto day = static_cast<std::int64_t>(variantTime);  // toward zero
  const double fraction = std::fabs(variantTime - static_cast<double>(day));
  auto second = static_cast<std::int64_t>(std::llround(fraction * kSecondsPerDay));
  // A fraction that rounds up to a full day, such as 0.999999, becomes 00:00:00 of the next day.
  if (second >= kSecondsPerDay) {
    second -= kSecondsPerDay;
    ++day;
  }
  const std::int64_t days1970 = day + kDaysOleBase;
  // Rounding up within the last second of 31 December 9999 can reach the year 10000, which is
  // refused.
  if (CivilFromDays(days1970).year > 9999) return 0;
  FillDate(*systemTime, days1970, second, 0);
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    sb::platform::SetLastErrorCode(sb::platform::kErrorInvalidParameter);
    return 0;
  }
  const std::uint64_t ticks = (static_cast<std::uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  // FILETIME values with the top bit set are refused with last error 87.
  if (ticks > 0x7FFFFFFFFFFFFFFFull) {
    sb::platform::SetLastErrorCode(sb::platform::kErrorInvalidParameter);
    return 0;
  }
  // Ticks below one millisecond are dropped. The day number from 1601 is moved to the 1970 base by
  // adding kDays1601, which is negative.
  const auto seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond);
  const auto ms = static_cast<unsigned>(ticks / 10000 % 1000);
  FillDate(*systemTime, seconds / kSecondsPerDay + kDays1601, seconds % kSecondsPerDay, ms);
  return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  // Years up to 30827 keep the tick count within the range of FileTimeToSystemTime above.
  if (systemTime == nullptr || fileTime == nullptr || !FieldsValid(*systemTime, 1601, 30827)) {
    sb::platform::SetLastErrorCode(sb::platform::kErrorInvalidParameter);
    return 0;
  }
  const SYSTEMTIME& st = *systemTime;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  const std::int64_t seconds = days * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  // 1 January 1601 00:00:00.000 gives 0 ticks, and each millisecond adds 10000 ticks.
  const auto ticks = static_cast<std::uint64_t>(seconds) * kTicksPerSecond + st.wMilliseconds * 10000ull;
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return 1;
}

namespace sb::platform {

bool UtcTm(std::int64_t seconds, std::tm& out) noexcept {
  const auto t = static_cast<std::time_t>(seconds);
  // gmtime_r and localtime_r return null when the value cannot be broken down.
  return gmtime_r(&t, &out) != nullptr;
}

bool LocalTm(std::int64_t seconds, std::tm& out) noexcept {
  const auto t = static_cast<std::time_t>(seconds);
  return localtime_r(&t, &out) != nullptr;
}

// timegm, like mktime below, normalises out-of-range fields in `parts` and returns -1 when the
// time cannot be represented.
std::int64_t MakeUtcTime(std::tm& parts) noexcept { return static_cast<std::int64_t>(timegm(&parts)); }

std::int64_t MakeLocalTime(std::tm& parts) noexcept { return static_cast<std::int64_t>(std::mktime(&parts)); }

std::int64_t CurrentTime() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace sb::platform
