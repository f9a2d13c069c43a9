// The runtime library's start-up and log streams seen from outside the process: standard output
// carries nothing of theirs, so the host's standard output carries frames only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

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
