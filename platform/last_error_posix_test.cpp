// The per-thread last error and the message table of POSIX systems.
#include <gtest/gtest.h>

#include <thread>

#include "platform/last_error.h"
#include "platform/system_message.h"

namespace {

// A new thread starts at 0, and its setting of 87 does not reach the main thread, which still
// reads 5.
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

// A plain code and its HRESULT form give the same text, and a code not in the table gives an empty
// string.
TEST(SystemMessage, EnglishTextsOfTheWindowsTable) {
  EXPECT_EQ(sb::platform::SystemMessage(5), L"Access is denied.\r\n");
  EXPECT_EQ(sb::platform::SystemMessage(0x80070005u), L"Access is denied.\r\n");
  EXPECT_EQ(sb::platform::SystemMessage(0x80004005u), L"Unspecified error\r\n");
  EXPECT_EQ(sb::platform::SystemMessage(0x1234567u), L"");
}

}  // namespace
