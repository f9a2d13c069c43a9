// Runs a program with its standard streams on pipes, for tests of whole processes.
#pragma once

#include <json/value.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sb::test {

struct ProcessResult {
  int exit_code = -1;       // 0..255 as the parent sees it; 128+N after signal N
  bool timed_out = false;   // the process outlived its time and was killed
  std::string out;          // everything written to standard output
  std::string err;          // everything written to standard error
};

struct RunOptions {
  std::string cwd;                                        // the child's current folder; empty: the caller's
  std::chrono::seconds timeout{std::chrono::minutes(3)};  // then the child is killed

  static RunOptions In(std::string folder) {
    RunOptions options;
    options.cwd = std::move(folder);
    return options;
  }
  static RunOptions Within(std::chrono::seconds limit) {
    RunOptions options;
    options.timeout = limit;
    return options;
  }
};

// Starts `argv[0]` with `argv`, the current environment changed by `env` (an empty value removes
// the variable), writes `input` to its standard input, closes it, and collects the outputs until
// the process ends. `input` is written while the outputs are read, so a process that stops reading
// early does not block the caller. A process still running after the time-out is killed, the
// current test fails with a message naming the program, and the result says `timed_out`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env = {},
                         const RunOptions& options = {});

// A frame: four little-endian length bytes and the text.
std::string Frame(const std::string& text);

// Splits standard output into frames and parses each; fails the current test on stray bytes.
std::vector<Json::Value> ParseFrames(const std::string& out);

// A fresh empty directory below the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sb::test
