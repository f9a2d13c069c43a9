// The runtime library's error stream seen from outside the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The error stream's file is c:\error.log on Windows. A file that is already there belongs to
// someone: the probe's line must follow its content, and the file stays; only a file this test
// brought into being is removed again.
TEST(RuntimeProcessTest, LogStreamsNeverWriteIntoRedirectedStandardOutput) {
  const fs::path log = L"c:\\error.log";
  const bool existed = fs::exists(log);
  const std::string before = existed ? Contents(log) : std::string();
  const auto result = sb::test::RunProcess({SB_PROBE_PATH}, "", {});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  // The error stream's file writer did write, with the log file's line ends.
  EXPECT_EQ(Contents(log), before + "error stream line 1\r\n");
  if (!existed) {
    std::error_code ignored;
    fs::remove(log, ignored);
  }
}

}  // namespace
