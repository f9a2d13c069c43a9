// The runtime library's start-up and log streams seen from outside the process: standard output
// carries nothing of theirs, so the host's standard output carries frames only.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

TEST(RuntimeProcessTest, HostStandardOutputCarriesFramesOnly) {
  sb::test::TempDir home;
  const fs::path state = fs::path(home.path()) / "state";
  const std::string input =
      sb::test::Frame(R"({"id":7,"context":"c","method":"SignDocument"})") +
      sb::test::Frame(R"({"id":8,"context":"c","method":"CreateXmlCryptoContext"})");
  const auto result = sb::test::RunProcess(
      {SB_HOST_PATH}, input,
      {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}, {"XDG_STATE_HOME", state.string()}});
  const auto frames = sb::test::ParseFrames(result.out);  // fails the test on any stray byte
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["id"].asInt(), 7);
  EXPECT_FALSE(fs::exists(state)) << "the runtime's streams are built but never written";
}

// A program that never ends is killed after the runner's time-out, and the test says so.
TEST(RuntimeProcessTest, RunnerEndsAProgramThatOutlivesItsTime) {
  sb::test::ProcessResult result;
  EXPECT_NONFATAL_FAILURE(
      result = sb::test::RunProcess({SB_PROBE_PATH, "--hang"}, "", {}, sb::test::RunOptions::Within(std::chrono::seconds(1))),
      "still ran after 1 s and was killed");
  EXPECT_TRUE(result.timed_out);
  EXPECT_NE(result.exit_code, 0);
}

}  // namespace
