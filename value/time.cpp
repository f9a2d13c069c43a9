/*
 * Converts _time_t seconds to and from date parts, C broken-down time, SYSTEMTIME, FILETIME and
 * OLE Automation dates, and renders local and ISO text. Every incoming form ends in mktime on date
 * parts, which builds a std::tm and hands it to the platform's UTC or local conversion. Every
 * outgoing Windows form starts from gmtm or localtm, passes through SystemTimeOf and then through
 * the system conversion, whose refusal is a check failure. Day boundaries rebuild a local std::tm
 * and convert it back.
 */
#include "value/time.h"

#include <cstdio>

#include "com/com.h"
#include "error/exceptions.h"

// Check failures of this file report this source name, as every platform's build does.
#define SB_TIME_CHECK(condition, function) SB_CHECK_AT(condition, "source\\Time", function)

namespace {

// Times above this bound, and times below 0, are rendered by text() as "<invalid time>" instead of
// being broken down.
constexpr std::int64_t kLastTextTime = 32535244799;  // 1 January 3001 07:59:59 UTC

// Shifts to the C library's origins (years since 1900, months from 0): 2021, 3 becomes tm_year
// 121, tm_mon 2. A tm_isdst of -1 lets the local conversion decide daylight saving itself; UTC has
// none, so 0.
std::tm Parts(int year, int month, int day, int hour, int minute, int second, bool utc) noexcept {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = utc ? 0 : -1;
  return parts;
}

// Inverse of Parts on the six date fields; weekday and milliseconds are set to 0 whatever the tm
// holds.
SYSTEMTIME SystemTimeOf(const std::tm& parts) noexcept {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(parts.tm_year + 1900);
  st.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  st.wDayOfWeek = 0;
  st.wDay = static_cast<WORD>(parts.tm_mday);
  st.wHour = static_cast<WORD>(parts.tm_hour);
  st.wMinute = static_cast<WORD>(parts.tm_min);
  st.wSecond = static_cast<WORD>(parts.tm_sec);
  st.wMilliseconds = 0;
  return st;
}

}  // namespace

std::int64_t _time_t::mktime(int year, int month, int day, int hour, int minute, int second, bool utc) noexcept {
  std::tm parts = Parts(year, month, day, hour, minute, second, utc);
  return utc ? sb::platform::MakeUtcTime(parts) : sb::platform::MakeLocalTime(parts);
}

std::int64_t _time_t::mktime(const SYSTEMTIME& systemTime, bool utc) noexcept {
  return mktime(systemTime.wYear, systemTime.wMonth, systemTime.wDay, systemTime.wHour, systemTime.wMinute,
                systemTime.wSecond, utc);
}

// The local names FileTime and SystemTime are part of the check's condition text, which the check
// failure reports as "Condition" and the tests compare word for word, so these names and the
// spacing inside the check must stay as they are.
std::int64_t _time_t::mktime(const FILETIME& fileTime, bool utc) {
  const FILETIME FileTime = fileTime;
  SYSTEMTIME SystemTime{};
  // Milliseconds and weekday are dropped on the way through the SYSTEMTIME overload of mktime.
  SB_TIME_CHECK( FileTimeToSystemTime( &FileTime, &SystemTime ), "_time_t::mktime");
  return mktime(SystemTime, utc);
}

_time_t::_time_t(int year, int month, int day, int hour, int minute, int second, bool utc) noexcept
    : seconds_(mktime(year, month, day, hour, minute, second, utc)) {}

// Works on a copy so the caller's const parts can be passed to the platform conversion; the
// caller's tm_isdst is used as given.
_time_t::_time_t(const std::tm& parts) noexcept {
  std::tm copy = parts;
  seconds_ = sb::platform::MakeLocalTime(copy);
}

_time_t::_time_t(const std::tm& parts, bool utc) noexcept {
  std::tm copy = parts;
  seconds_ = utc ? sb::platform::MakeUtcTime(copy) : sb::platform::MakeLocalTime(copy);
}

_time_t::_time_t(const SYSTEMTIME& systemTime, bool utc) noexcept : seconds_(mktime(systemTime, utc)) {}

_time_t::_time_t(const FILETIME& fileTime, bool utc) : seconds_(mktime(fileTime, utc)) {}

// seconds_ keeps its default -1 when the date is 0.0 or the system refuses it (NaN, or a date
// after 31 December 9999), so both give the invalid time.
_time_t::_time_t(double oleDate, bool utc) noexcept {
  SYSTEMTIME st{};
  if (oleDate != 0.0 && VariantTimeToSystemTime(oleDate, &st) != 0) seconds_ = mktime(st, utc);
}

_time_t::_time_t(const tagVARIANT& variant, bool utc) noexcept : _time_t(variant.date, utc) {}

_time_t _time_t::now() noexcept { return _time_t(sb::platform::CurrentTime()); }

// Copies into a std::string because sscanf needs zero-terminated text and a string_view need not
// have it. %d skips leading white space and the scan stops after the sixth number, so
// "2021-03-15T10:20:30Z" reads as 10:20:30 UTC, while "2021-03-15" matches only three numbers and
// gives invalid().
_time_t _time_t::parseiso(std::string_view text) noexcept {
  const std::string copy(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
    return invalid();
  return _time_t(year, month, day, hour, minute, second, true);
}

std::tm _time_t::gmtm() const noexcept {
  std::tm parts{};
  // A failed break-down yields an all-zero tm rather than whatever the platform call left behind.
  if (!sb::platform::UtcTm(seconds_, parts)) parts = std::tm{};
  return parts;
}

std::tm _time_t::localtm() const noexcept {
  std::tm parts{};
  if (!sb::platform::LocalTm(seconds_, parts)) parts = std::tm{};
  return parts;
}

SYSTEMTIME _time_t::systemtime() const noexcept { return SystemTimeOf(gmtm()); }

SYSTEMTIME _time_t::localsystemtime() const noexcept { return SystemTimeOf(localtm()); }

double _time_t::varianttime() const {
  // Returning first keeps the invalid time away from the system conversion.
  if (!isvalid()) return 0.0;
  SYSTEMTIME SystemTime = systemtime();
  double VariantTime = 0.0;
  SB_TIME_CHECK( SystemTimeToVariantTime( &SystemTime, &VariantTime ) != 0, "_time_t::varianttime");
  return VariantTime;
}

double _time_t::localvarianttime() const {
  SYSTEMTIME SystemTime = localsystemtime();
  double VariantTime = 0.0;
  SB_TIME_CHECK( SystemTimeToVariantTime( &SystemTime, &VariantTime ) != 0, "_time_t::localvarianttime");
  return VariantTime;
}

FILETIME _time_t::filetime() const {
  const SYSTEMTIME SystemTime = systemtime();
  FILETIME FileTime{};
  SB_TIME_CHECK( SystemTimeToFileTime( &SystemTime, &FileTime ) != 0, "_time_t::filetime");
  return FileTime;
}

std::string _time_t::text() const {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  // The range test comes before LocalTm, so out-of-range times are never broken down; % 7 and % 12
  // keep the table indexes in range whatever the tm holds. Example: 0 in Central European time
  // gives "Thu Jan 01 01:00:00 1970".
  if (!isvalid() || seconds_ < 0 || seconds_ > kLastTextTime || !sb::platform::LocalTm(seconds_, parts))
    return "<invalid time>";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %s %02d %02d:%02d:%02d %04d", kWeekdays[parts.tm_wday % 7],
                kMonths[parts.tm_mon % 12], parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                parts.tm_year + 1900);
  return buffer;
}

std::string _time_t::isotext() const {
  const std::tm parts = gmtm();
  char buffer[32];
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000", &parts);
  return std::string(buffer, n);
}

_time_t _time_t::daystart() const noexcept {
  std::tm parts = localtm();
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  // -1 lets the library pick the offset in force at local midnight, which can differ from the one
  // at the original time.
  parts.tm_isdst = -1;
  return _time_t(sb::platform::MakeLocalTime(parts));
}

// Takes the last second of the local day plus one, so the day's length follows daylight saving: on
// 28 March 2021 in Central Europe midnight is in standard time and 23:59:59 in summer time, so the
// result lies 23 hours after daystart.
_time_t _time_t::nextdaystart() const noexcept {
  std::tm parts = localtm();
  parts.tm_hour = 23;
  parts.tm_min = 59;
  parts.tm_sec = 59;
  parts.tm_isdst = -1;
  return _time_t(sb::platform::MakeLocalTime(parts) + 1);
}

// One second before this day's start lies in the previous local day; its daystart is the previous
// midnight, however long that day was.
_time_t _time_t::prevdaystart() const noexcept { return _time_t(daystart().seconds() - 1).daystart(); }
