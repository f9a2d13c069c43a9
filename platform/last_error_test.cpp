#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/system_message.h"

namespace {

TEST(LastError, IsPerThread) {
  sb::platform::SetLastErrorCode(5);
  std::uint32_t seen_in_other_thread = 99;
  std::thread([&] {
    seen_in_other_thread = sb::platform::GetLastErrorCode();
    sb::platform::SetLastErrorCode(87);
  }).join();
  EXPECT_EQ(seen_in_other_thread, 0u);
  EXPECT_EQ(sb::platform::GetLastErrorCode(), 5u);
}

TEST(LastError, ErrnoMapsToWin32Codes) {
  using namespace sb::platform;
  const std::pair<int, std::uint32_t> cases[] = {
      {EPERM, 288}, {ENOMEM, 8}, {EINVAL, 87}, {EACCES, 5}, {ENOENT, 2}, {ETIMEDOUT, 258}};
  for (const auto& [err, code] : cases) EXPECT_EQ(Win32ErrorFromErrno(err), code) << err;
  EXPECT_EQ(Win32ErrorFromErrno(ETIMEDOUT, kErrorTimeout), 1460u);
}

TEST(SystemMessage, KnownCodesEndWithLineBreakUnknownAreEmpty) {
  EXPECT_EQ(sb::platform::SystemMessage(5), L"Access is denied.\r\n");
  EXPECT_EQ(sb::platform::SystemMessage(0x80070005u), L"Access is denied.\r\n");
  EXPECT_EQ(sb::platform::SystemMessage(0x80004005u), L"Unspecified error\r\n");
  EXPECT_EQ(sb::platform::SystemMessage(0x1234567u), L"");
}

}  // namespace
