// The runtime library's start-up and log streams seen from outside the process: standard output
// carries nothing of theirs, so the host's standard output carries frames only.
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

TEST(RuntimeProcessTest, HostStandardOutputCarriesFramesOnly) {
  sb::test::TempDir home;
  fs::create_directories(fs::path(home.path()) / "state" / "signbridge");
  const std::string input =
      sb::test::Frame(R"({"id":7,"context":"c","method":"SignDocument"})") +
      sb::test::Frame(R"({"id":8,"context":"c","method":"CreateXmlCryptoContext"})");
  const auto result = sb::test::RunProcess(
      {SB_HOST_PATH}, input,
      {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()},
       {"XDG_STATE_HOME", (fs::path(home.path()) / "state").string()}});
  const auto frames = sb::test::ParseFrames(result.out);  // fails the test on any stray byte
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["id"].asInt(), 7);
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "state" / "signbridge" / "error.log"))
      << "the runtime's streams are built but never written";
}

}  // namespace
