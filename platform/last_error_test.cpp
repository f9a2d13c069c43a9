/*
 * Checks, on every platform, the errno-to-Win32 mapping and the shape of system message texts.
 */
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system_message.h"

namespace {


TEST(LastError, ErrnoMapsToWin32Codes) {
  using namespace sb::platform;
  // Each pair is an errno value and the code expected with the default timeout code.
  const std::pair<int, std::uint32_t> cases[] = {
      {EPERM, 288}, {ENOMEM, 8}, {EINVAL, 87}, {EACCES, 5}, {ENOENT, 2}, {ETIMEDOUT, 258}};
  for (const auto& [err, code] : cases) EXPECT_EQ(Win32ErrorFromErrno(err), code) << err;
  // Passing kErrorTimeout turns ETIMEDOUT into 1460 instead of 258.
  EXPECT_EQ(Win32ErrorFromErrno(ETIMEDOUT, kErrorTimeout), 1460u);
}

// A known code yields a text ending in CR LF, and an unknown code yields an empty string.
TEST(SystemMessage, KnownCodesEndWithLineBreakUnknownAreEmpty) {
  for (const std::uint32_t code : {5u, 87u, 0x80070005u}) {
    const std::wstring text = sb::platform::SystemMessage(code);
    ASSERT_GE(text.size(), 3u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << code;
  }
  EXPECT_EQ(sb::platform::SystemMessage(0x1234567u), L"");
}

}  // namespace
