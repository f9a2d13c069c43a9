// _time_t on the system's own conversions (Windows). The C runtime's time functions cover
// 1 January 1970 to 31 December 3000 UTC, so that is the range checked here; the whole OLE and
// file-time ranges are checked with the POSIX implementations.
#include "value/time.h"

#include <gtest/gtest.h>

#include <random>

#include "error/exceptions.h"

namespace {

constexpr std::int64_t kCrtLast = 32503680000 - 1;  // 31 December 3000 23:59:59 UTC

TEST(TimeWinTest, UtcConversionsRoundTripThroughTheSystem) {
  std::mt19937_64 random(12345);
  std::vector<std::int64_t> samples = {0, 1, 86399, 951782400 /* 2000-02-29 */, 1615803630, kCrtLast};
  for (int i = 0; i < 2000; ++i) samples.push_back(std::uniform_int_distribution<std::int64_t>(0, kCrtLast)(random));
  for (const std::int64_t s : samples) {
    const _time_t t(s);
    EXPECT_EQ(_time_t(t.varianttime(), true), t) << s;
    EXPECT_EQ(_time_t(t.systemtime(), true), t) << s;
    EXPECT_EQ(_time_t(t.filetime(), true), t) << s;
  }
  EXPECT_EQ(_time_t(std::int64_t{0}).varianttime(), 25569.0);
  const FILETIME ft = _time_t(std::int64_t{0}).filetime();
  EXPECT_EQ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);
  EXPECT_EQ(_time_t(std::int64_t{1615803630}).isotext(), "2021-03-15T10:20:30.000");
}

TEST(TimeWinTest, RefusedFileTimeIsTheCheckFailure) {
  try {
    (void)_time_t(FILETIME{0, 0x80000000u}, true);
    ADD_FAILURE() << "no check failure";
  } catch (const EBadCastException&) {
    ADD_FAILURE() << "bad cast";
  } catch (const EGeneric& e) {
    EXPECT_EQ(e.GetProperty("Text").as_string(), "Condition not meet");
    EXPECT_EQ(e.GetProperty("SourceFile").as_string(), "source\\Time");
    EXPECT_EQ(e.GetProperty("Condition").as_string(), "FileTimeToSystemTime( &FileTime, &SystemTime )");
  }
}

}  // namespace
