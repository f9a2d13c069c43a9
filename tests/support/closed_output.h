// Runs a program whose standard output is a pipe that nobody reads any more.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sb::test {

// Like RunProcess, but the reading end of the program's standard output is closed before the
// program starts, so every write to standard output fails (on POSIX systems with EPIPE or
// SIGPIPE). Returns the exit code (128+N after signal N).
int RunWithOutputClosed(const std::vector<std::string>& argv, const std::string& input,
                        const std::map<std::string, std::string>& env = {});

}  // namespace sb::test
