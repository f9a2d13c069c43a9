// A child process whose standard input and output are pipes of the parent; its standard error is
// the parent's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sb::tools {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes and waits for the child, if it was started and not waited for.
  ~ChildProcess();

  // Starts `program` with the arguments `args` (not counting the program itself; all UTF-8). On failure
  // returns false and says why in `error`. Writing to a child that has stopped reading makes
  // Write return false; it does not end the parent.
  bool Start(const std::string& program, const std::vector<std::string>& args, std::string& error);

  // Writes all of `data`; false when the child no longer reads its input.
  bool Write(const void* data, std::size_t size);
  // Reads up to `size` bytes, waiting until that many have arrived or the child's output ends;
  // returns how many were read.
  std::size_t Read(void* data, std::size_t size);
  // Closes the child's standard input (it sees the end of input).
  void CloseInput();

  // Closes both pipes and waits for the child to end. Returns its exit code as the system reports it (0..255), or
  // 128 + N when signal N ended it; `description` says which in words.
  int Wait(std::string& description);

 private:
  struct Handles;
  Handles* handles_ = nullptr;
};

// The program's arguments after its name, as UTF-8 text on every system (on Windows taken from
// the UTF-16 command line, which holds characters the ANSI code page lacks). On Windows the
// console shows the tool's UTF-8 output while it runs.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// "exited with code N", and for a code that stands for a negative number its signed value in
// parentheses: "exited with code 253 (-3)" on Linux, where exit codes have 8 bits, and "exited
// with code 4294967293 (-3)" on Windows, where they have 32.
std::string ExitDescription(std::uint32_t code, unsigned bits);

// The folder of the running program (UTF-8), or an empty string when it cannot be found.
std::string ExecutableDirectory();

// Whether `path` (UTF-8) names a file that this process may execute.
bool IsExecutable(const std::string& path);

}  // namespace sb::tools
