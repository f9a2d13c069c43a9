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

// The error stream's file is c:\error.log on Windows.
TEST(RuntimeProcessTest, LogStreamsNeverWriteIntoRedirectedStandardOutput) {
  const fs::path log = "c:\\error.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  const auto result = sb::test::RunProcess({SB_PROBE_PATH}, "", {});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  // The error stream's file writer did write, with the log file's line ends.
  EXPECT_EQ(Contents(log), "error stream line 1\r\n");
  fs::remove(log, ignored);
}

}  // namespace
