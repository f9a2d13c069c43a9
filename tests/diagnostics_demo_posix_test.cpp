#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/diagnostics_demo_test.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace sb::test {

// lldb opens the dump as a core file; the exception's thread comes first, with its signal, and its
// backtrace names the function.
void CheckDumpNamesFunction(const std::string& path, const std::string& function, const std::string& signal) {
  if (std::system("command -v lldb-16 >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "lldb-16 is needed to read the dumps (Debian package lldb-16)";
    return;
  }
  std::string output;
  const std::string command = "lldb-16 --batch --core '" + path + "' -o 'thread list' -o 'bt' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  const auto backtrace = output.find("(lldb) bt");
  ASSERT_NE(backtrace, std::string::npos) << output;
  EXPECT_NE(output.find("frame #0: ", backtrace), std::string::npos) << output;
  EXPECT_NE(output.find("diagnostics-demo`" + function, backtrace), std::string::npos) << output;
  if (!signal.empty()) {
    EXPECT_NE(output.find("stop reason = signal " + signal), std::string::npos) << output;
  }
}

namespace {

// The main thread's stack ends in the strings of the program's arguments and environment; a dump
// copies that stack but stops below them, so what the environment holds (a proxy's password, say)
// is not in the file.
TEST(DiagnosticsDemoPosixTest, DumpHoldsNothingOfTheEnvironment) {
  const TempCurrentDir folder;
  const std::string marker = "SignbridgeDumpMarker-4f1c9a7e-proxy-password";
  const ProcessResult result = RunProcess({SB_DEMO_PATH, "throw"}, "", {{"SB_TEST_PROXY_PASSWORD", marker}});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  std::size_t dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator("Dumps")) {
    ++dumps;
    const std::string bytes = ReadFileStart(entry.path().string(), std::size_t{64} << 20);
    EXPECT_EQ(bytes.rfind("MDMP", 0), 0u) << entry.path();
    EXPECT_EQ(bytes.find(marker), std::string::npos) << entry.path();
    // The stack up to the program's entry is still there for the debugger.
    CheckDumpNamesFunction(entry.path().string(), "ThrowFromNamedFunction", "");
  }
  EXPECT_EQ(dumps, 1u);
}

}  // namespace
}  // namespace sb::test
