#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/diagnostics_demo_test.h"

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

}  // namespace sb::test
