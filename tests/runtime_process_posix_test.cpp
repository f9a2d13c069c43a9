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

TEST(RuntimeProcessTest, LogStreamsNeverWriteIntoRedirectedStandardOutput) {
  sb::test::TempDir temp;
  const fs::path state = fs::path(temp.path()) / "Журнал";  // a non-ASCII state folder
  fs::create_directories(state / "signbridge");
  const auto result = sb::test::RunProcess({SB_PROBE_PATH}, "", {{"XDG_STATE_HOME", state.string()}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  // The error stream's file writer did write, with the log file's line ends.
  EXPECT_EQ(Contents(state / "signbridge" / "error.log"), "error stream line 1\r\n");
}

}  // namespace
