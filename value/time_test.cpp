/*
 * Tests _time_t against fixed expectations in a Central European zone with daylight saving, which
 * the fixture sets before each test and restores afterwards. The cases cover construction from
 * date parts and ISO text, local text, day boundaries across clock changes, OLE dates, SYSTEMTIME
 * and FILETIME, round trips over the whole OLE date range, and the check failures thrown by
 * refused conversions. The last test probes the system conversions themselves, whose range limits
 * the round trips rely on.
 */
#include "value/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "error/exceptions.h"

namespace {

// The first two bound the OLE Automation date range and the last two the FILETIME range; the tests
// sample inside them and step just outside to provoke refusals.
constexpr std::int64_t kOleFirst = -59011459200;   // 1 January 100 00:00:00 UTC
constexpr std::int64_t kOleLast = 253402300799;    // 31 December 9999 23:59:59 UTC
constexpr std::int64_t kFileFirst = -11644473600;  // 1 January 1601 00:00:00 UTC
constexpr std::int64_t kFileLast = 910670515199;   // 31 December 30827 23:59:59 UTC

// Runs each test in a fixed time zone and restores the previous one afterwards.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saving both presence and value lets TearDown tell an unset TZ from a set one.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
    // POSIX TZ rule: standard time one hour east of UTC, summer time from the last Sunday in March
    // to the last Sunday in October, ending at 03:00 local.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");  // Central Europe with its daylight-saving rules
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; without it later tests would keep this test's zone.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

// Passes only when f throws EGeneric with exactly the five properties of a check failure, Text
// first, naming the given function and condition; returning normally or throwing EBadCastException
// adds a failure.
void ExpectCheckFailure(const std::function<void()>& f, const char* function, const char* condition) {
  try {
    f();
    ADD_FAILURE() << function << ": no check failure";
  } catch (const EBadCastException&) {
    ADD_FAILURE() << function << ": bad cast";
  } catch (const EGeneric& e) {
    // ASSERT leaves the helper early, so the property reads below never run on a wrongly shaped
    // exception.
    ASSERT_EQ(e.Properties().size(), 5u);
    EXPECT_EQ(e.Properties()[0].Name, "Text");
    EXPECT_EQ(e.GetProperty("Text").as_string(), "Condition not meet");
    EXPECT_EQ(e.GetProperty("Condition").as_string(), condition);
    EXPECT_EQ(e.GetProperty("SourceFile").as_string(), "source\\Time");
    EXPECT_GT(e.GetProperty("SourceLine").as_int(), 0);
    EXPECT_EQ(e.GetProperty("SourceFunction").as_string(), function);
  }
}

TEST_F(TimeTest, PartsIsoTextAndInvalidTime) {
  EXPECT_EQ(_time_t(2021, 3, 15, 10, 20, 30, true).seconds(), 1615803630);
  // 15 March is before the switch to summer time, so local 10:20:30 is one hour ahead of UTC and
  // its seconds are 3600 fewer.
  EXPECT_EQ(_time_t(2021, 3, 15, 10, 20, 30).seconds(), 1615803630 - 3600);  // CET, before daylight saving
  // In July the zone is two hours ahead: local 10:20:30 is 08:20:30 UTC.
  EXPECT_EQ(_time_t(2021, 7, 15, 10, 20, 30).seconds(), _time_t(2021, 7, 15, 8, 20, 30, true).seconds());
  EXPECT_EQ(_time_t(2020, 13, 1, 0, 0, 0, true), _time_t(2021, 1, 1, 0, 0, 0, true));  // normalised

  EXPECT_EQ(_time_t::parseiso("2021-03-15T10:20:30.000").seconds(), 1615803630);
  EXPECT_EQ(_time_t::parseiso("2021-03-15T10:20:30").seconds(), 1615803630);
  // Everything after the sixth number is ignored, including a zone letter.
  EXPECT_EQ(_time_t::parseiso("2021-03-15T10:20:30Z+junk").seconds(), 1615803630);
  EXPECT_EQ(_time_t::parseiso("2021-03-15"), _time_t::invalid());
  EXPECT_EQ(_time_t::parseiso(""), _time_t::invalid());

  EXPECT_EQ(_time_t(std::int64_t{0}).isotext(), "1970-01-01T00:00:00.000");
  EXPECT_EQ(_time_t(std::int64_t{1615803630}).isotext(), "2021-03-15T10:20:30.000");
  EXPECT_EQ(_time_t().seconds(), -1);
  EXPECT_EQ(_time_t(std::int32_t{-1}), _time_t::invalid());
  EXPECT_FALSE(_time_t::invalid().isvalid());
}

TEST_F(TimeTest, TextIsTheLocalTimeInTheFixedForm) {
  // -2 is a valid time but below 0, so text() refuses it too; 32535244799 is the last second
  // text() formats, and one more is refused.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, "<invalid time>"},
      {-2, "<invalid time>"},
      {0, "Thu Jan 01 01:00:00 1970"},
      {315626635, "Wed Jan 02 03:03:55 1980"},
      {1625000000, "Tue Jun 29 22:53:20 2021"},  // daylight saving
      {32535244799, "Thu Jan 01 08:59:59 3001"},
      {32535244800, "<invalid time>"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_time_t(seconds).text(), text) << seconds;
  // The same second renders differently once TZ changes, since text() uses local time.
  UseZone("UTC0");
  EXPECT_EQ(_time_t(std::int64_t{0}).text(), "Thu Jan 01 00:00:00 1970");
}

TEST_F(TimeTest, DayBoundariesFollowLocalDaysAndDaylightSaving) {
  const _time_t noon(2021, 6, 10, 12, 0, 0);
  EXPECT_EQ(noon.daystart(), _time_t(2021, 6, 10, 0, 0, 0));
  EXPECT_EQ(noon.nextdaystart().seconds() - noon.daystart().seconds(), 86400);
  EXPECT_EQ(noon.prevdaystart(), _time_t(2021, 6, 9, 0, 0, 0));
  EXPECT_EQ(noon.daystart().daystart(), noon.daystart());
  // The night clocks went forward has 23 hours, the one they went back 25.
  const _time_t spring(2021, 3, 28, 12, 0, 0);
  EXPECT_EQ(spring.nextdaystart().seconds() - spring.daystart().seconds(), 23 * 3600);
  const _time_t autumn(2021, 10, 31, 12, 0, 0);
  EXPECT_EQ(autumn.nextdaystart().seconds() - autumn.daystart().seconds(), 25 * 3600);
  // Going to the next day and back lands on the same midnight even across the 25-hour day.
  EXPECT_EQ(autumn.nextdaystart().prevdaystart(), autumn.daystart());
}

TEST_F(TimeTest, OleDatesFileTimesAndSystemTimes) {
  EXPECT_EQ(_time_t::invalid().varianttime(), 0.0);
  EXPECT_EQ(_time_t(std::int64_t{0}).varianttime(), 25569.0);
  // Local time in January is one hour ahead, which is 1/24 of an OLE day.
  EXPECT_EQ(_time_t(std::int64_t{0}).localvarianttime(), 25569.0 + 1.0 / 24);
  EXPECT_EQ(_time_t(0.0, true), _time_t::invalid());
  // The integer part -1 names 29 December 1899 and the fraction 0.25 adds 6 hours from that day's
  // midnight.
  EXPECT_EQ(_time_t(-1.25, true), _time_t(1899, 12, 29, 6, 0, 0, true));  // fraction counts forward
  // Local midnight starting 1 January 1970 in this zone is 23:00 UTC the day before, that is
  // -3600.
  EXPECT_EQ(_time_t(25569.0, false).seconds(), -3600);
  EXPECT_EQ(_time_t(2958466.0, true), _time_t::invalid());  // after 31 December 9999

  const SYSTEMTIME st = _time_t(std::int64_t{1615803630}).systemtime();
  EXPECT_EQ(st.wYear, 2021);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 15);
  EXPECT_EQ(st.wHour, 10);
  EXPECT_EQ(st.wMinute, 20);
  EXPECT_EQ(st.wSecond, 30);
  EXPECT_EQ(st.wDayOfWeek, 0);
  EXPECT_EQ(st.wMilliseconds, 0);
  EXPECT_EQ(_time_t(std::int64_t{1615803630}).localsystemtime().wHour, 11);

  const FILETIME ft = _time_t(std::int64_t{0}).filetime();
  // The high and low halves are joined into one 64-bit count of 100-nanosecond units since 1601.
  EXPECT_EQ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);
}

TEST_F(TimeTest, RoundTripsAcrossTheWholeValidRange) {
  // A fixed seed makes failing samples repeat from run to run; each failure prints its seconds.
  std::mt19937_64 random(12345);
  std::vector<std::int64_t> samples = {kOleFirst, kOleLast, kFileFirst, 0, 1, 86399, 951782400 /* 2000-02-29 */};
  for (int i = 0; i < 20000; ++i)
    samples.push_back(std::uniform_int_distribution<std::int64_t>(kOleFirst, kOleLast)(random));
  for (std::int64_t s : samples) {
    // -1 is the invalid time, for which varianttime returns 0.0 instead of converting.
    if (s == -1) continue;
    const _time_t t(s);
    EXPECT_EQ(_time_t(t.varianttime(), true), t) << s;
    EXPECT_EQ(_time_t(t.systemtime(), true), t) << s;
    // FILETIME cannot hold times before 1601, so those samples skip the FILETIME round trip.
    if (s >= kFileFirst) {
      EXPECT_EQ(_time_t(t.filetime(), true), t) << s;
    }
  }
  // kFileLast lies beyond the OLE range, so it is checked on the FILETIME path alone.
  EXPECT_EQ(_time_t(_time_t(std::int64_t{kFileLast}).filetime(), true).seconds(), kFileLast);
}

TEST_F(TimeTest, RefusedConversionsThrowTheCheckFailure) {
  ExpectCheckFailure([] { (void)_time_t(kOleLast + 1).varianttime(); }, "_time_t::varianttime",
                     "SystemTimeToVariantTime( &SystemTime, &VariantTime ) != 0");
  ExpectCheckFailure([] { (void)_time_t(kOleFirst - 1).varianttime(); }, "_time_t::varianttime",
                     "SystemTimeToVariantTime( &SystemTime, &VariantTime ) != 0");
  // One day past the OLE range keeps the local time past 31 December 9999 whatever the zone
  // offset.
  ExpectCheckFailure([] { (void)_time_t(kOleLast + 86400).localvarianttime(); }, "_time_t::localvarianttime",
                     "SystemTimeToVariantTime( &SystemTime, &VariantTime ) != 0");
  ExpectCheckFailure([] { (void)_time_t(kFileFirst - 1).filetime(); }, "_time_t::filetime",
                     "SystemTimeToFileTime( &SystemTime, &FileTime ) != 0");
  ExpectCheckFailure([] { (void)_time_t(kFileLast + 1).filetime(); }, "_time_t::filetime",
                     "SystemTimeToFileTime( &SystemTime, &FileTime ) != 0");
  // The system refuses a FILETIME whose high half has its top bit set, so the constructor's mktime
  // reports the check failure.
  ExpectCheckFailure([] { (void)_time_t(FILETIME{0, 0x80000000u}, true); }, "_time_t::mktime",
                     "FileTimeToSystemTime( &FileTime, &SystemTime )");
}

// Fields follow SYSTEMTIME order: year, month, day of week, day, hour, minute, second,
// milliseconds. The 1600, 10000 and 30828 cases show the OLE conversion refusing years after 9999
// and the FILETIME conversion years before 1601 or after 30827; both refuse out-of-range fields
// and 29 February in non-leap years, 1900 included.
TEST(WinTimeTest, SystemConversionsRefuseFieldsOutOfRange) {
  struct Case {
    SYSTEMTIME st;
    bool variantOk;
    bool fileOk;
  };
  const Case cases[] = {
      {{2021, 2, 0, 28, 23, 59, 59, 999}, true, true},
      {{2021, 2, 0, 29, 0, 0, 0, 0}, false, false},  // not a leap year
      {{2020, 2, 0, 29, 0, 0, 0, 0}, true, true},
      {{1900, 2, 0, 29, 0, 0, 0, 0}, false, false},
      {{2021, 13, 0, 1, 0, 0, 0, 0}, false, false},
      {{2021, 1, 0, 1, 24, 0, 0, 0}, false, false},
      {{2021, 1, 0, 1, 0, 60, 0, 0}, false, false},
      {{2021, 1, 0, 1, 0, 0, 60, 0}, false, false},
      {{2021, 1, 0, 1, 0, 0, 0, 1000}, false, false},
      {{99, 12, 0, 31, 0, 0, 0, 0}, false, false},
      {{1600, 12, 0, 31, 0, 0, 0, 0}, true, false},
      {{10000, 1, 0, 1, 0, 0, 0, 0}, false, true},
      {{30828, 1, 0, 1, 0, 0, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st = c.st;
    double date = 0;
    FILETIME ft{};
    EXPECT_EQ(SystemTimeToVariantTime(&st, &date) != 0, c.variantOk) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(SystemTimeToFileTime(&st, &ft) != 0, c.fileOk) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
  // The reverse conversions fill in the day of week; OLE dates round to the nearest second.
  SYSTEMTIME out{};
  // 0.49999 of a second after the epoch rounds down to second 0 and 86399.6 seconds rounds up into
  // the next day's 00:00; the conversion also fills in weekday 4.
  ASSERT_NE(VariantTimeToSystemTime(25569.0 + 0.49999 / 86400, &out), 0);
  EXPECT_EQ(out.wDayOfWeek, 4);  // Thursday
  EXPECT_EQ(out.wSecond, 0);
  ASSERT_NE(VariantTimeToSystemTime(25569.0 + 86399.6 / 86400, &out), 0);
  EXPECT_EQ(out.wDay, 2);
  EXPECT_EQ(out.wHour, 0);
  const FILETIME ft{0x12345678u, 0x01D71985u};
  ASSERT_NE(FileTimeToSystemTime(&ft, &out), 0);
  EXPECT_LT(out.wMilliseconds, 1000);
  EXPECT_EQ(VariantTimeToSystemTime(std::numeric_limits<double>::quiet_NaN(), &out), 0);
}

}  // namespace
