// _time_t: a point in time as whole seconds since 1 January 1970 00:00:00 UTC.
//
// The value -1 is the invalid time: failed conversions produce it and every validity test
// compares with it, so 31 December 1969 23:59:59 UTC cannot be represented as a valid time.
// A default-constructed _time_t is the invalid time.
//
// Local-time operations follow the process's time zone (TZ). Conversions through the Windows
// time representations that the system refuses throw the check-failure EGeneric ("Text" =
// "Condition not meet", "Condition", "SourceFile" = "source\Time", "SourceLine",
// "SourceFunction"); every other failure is silent and yields the invalid time.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/win_time.h"

struct tagVARIANT;

class _time_t {
 public:
  static constexpr _time_t invalid() noexcept { return _time_t(std::int64_t{-1}); }

  constexpr _time_t() noexcept = default;
  constexpr explicit _time_t(std::int64_t seconds) noexcept : seconds_(seconds) {}
  constexpr explicit _time_t(std::int32_t seconds) noexcept : seconds_(seconds) {}
  // Date parts (month 1-12), read as UTC when `utc`, else as local time; out-of-range parts are
  // normalised (month 13 is January of the next year); an unrepresentable date gives invalid().
  _time_t(int year, int month, int day, int hour, int minute, int second, bool utc = false) noexcept;
  // C-library broken-down time: as local time with the caller's daylight flag (mktime), or as UTC.
  explicit _time_t(const std::tm& parts) noexcept;
  _time_t(const std::tm& parts, bool utc) noexcept;
  // Year, month, day, hour, minute and second (milliseconds and weekday ignored).
  _time_t(const SYSTEMTIME& systemTime, bool utc) noexcept;
  // Throws the check failure when the system refuses the FILETIME.
  _time_t(const FILETIME& fileTime, bool utc);
  // OLE Automation date; 0.0 and dates the system cannot convert give invalid().
  _time_t(double oleDate, bool utc) noexcept;
  // The VARIANT's date field read as an OLE Automation date.
  _time_t(const tagVARIANT& variant, bool utc) noexcept;

  _time_t& operator=(const std::tm& parts) noexcept { return *this = _time_t(parts); }

  static _time_t now() noexcept;
  // "%d-%d-%dT%d:%d:%d" read as UTC; anything after the seconds (".000") is ignored. Text with
  // fewer than six numbers gives invalid().
  static _time_t parseiso(std::string_view text) noexcept;

  constexpr std::int64_t seconds() const noexcept { return seconds_; }
  constexpr bool isvalid() const noexcept { return seconds_ != -1; }

  // Broken-down UTC / local time. For a time the C library cannot break down every field is 0.
  std::tm gmtm() const noexcept;
  std::tm localtm() const noexcept;
  // SYSTEMTIME from gmtm / localtm (day of week 0, milliseconds 0).
  SYSTEMTIME systemtime() const noexcept;
  SYSTEMTIME localsystemtime() const noexcept;
  // OLE Automation date in UTC; 0.0 for the invalid time. Throws the check failure when refused.
  double varianttime() const;
  // OLE Automation date of the local time (no test for the invalid time); throws when refused.
  double localvarianttime() const;
  // FILETIME of the UTC time; throws the check failure when refused.
  FILETIME filetime() const;

  // Local time as "Www Mmm dd hh:mm:ss yyyy" (24 characters), or "<invalid time>" for the invalid
  // time and for times below 0 or above 32535244799.
  std::string text() const;
  // UTC time as "%Y-%m-%dT%H:%M:%S.000"; no zone suffix.
  std::string isotext() const;

  _time_t daystart() const noexcept;
  _time_t nextdaystart() const noexcept;
  _time_t prevdaystart() const noexcept;

  friend constexpr auto operator<=>(const _time_t&, const _time_t&) noexcept = default;

 private:
  static std::int64_t mktime(const SYSTEMTIME& systemTime, bool utc) noexcept;
  static std::int64_t mktime(const FILETIME& fileTime, bool utc);
  static std::int64_t mktime(int year, int month, int day, int hour, int minute, int second, bool utc) noexcept;

  std::int64_t seconds_ = -1;
};
