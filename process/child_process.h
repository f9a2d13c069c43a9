// A child process whose standard input and output (and, when asked, its standard error) are pipes
// of this process: the one way the tools and the tests start programs.
//
// Texts are UTF-8 on every system (program, arguments, environment, folder). On Windows the
// command line is quoted the way the C run-time splits it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sb::process {

using Deadline = std::chrono::steady_clock::time_point;

struct ChildOptions {
  // Changes to this process's environment for the child: a variable set to the value, or removed
  // when the value is empty.
  std::map<std::string, std::string> environment;
  // The child's current folder; empty: this process's.
  std::string directory;
  // The child's standard error on a pipe of its own (read by Collect); otherwise it is this
  // process's standard error.
  bool capture_error = false;
  // The reading end of the child's standard output is closed before the child starts: every write
  // it makes there fails (on POSIX systems with EPIPE, or SIGPIPE).
  bool output_closed = false;
  // POSIX systems: the child leads a process group of its own, so that Kill also ends what it
  // started. Windows has no such groups: Kill ends the child alone.
  bool own_group = false;
  // POSIX systems: a program named without a folder is looked for in PATH (as a shell does);
  // otherwise it is taken from the current folder. Windows always looks in the usual places.
  bool search_path = false;
};

class ChildProcess {
 public:
  ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes and waits for the child, if it was started and not waited for.
  ~ChildProcess();

  // Starts argv[0] with `argv` as its arguments (argv[0] included). On failure returns false and
  // says why in `error`. The child starts with the default action for SIGPIPE; this process
  // ignores it from now on, so that writing to a child that has stopped reading makes Write return
  // false instead of ending this process.
  [[nodiscard]] bool Start(const std::vector<std::string>& argv, const ChildOptions& options, std::string& error);

  // Writes all of `data` to the child's standard input; false when the child no longer reads it.
  [[nodiscard]] bool Write(const void* data, std::size_t size);
  // Reads up to `size` bytes of the child's standard output, waiting until that many have arrived
  // or the output ends; returns how many were read.
  [[nodiscard]] std::size_t Read(void* data, std::size_t size);
  // Reads what the child's standard output holds, at most `size` bytes, waiting for the first byte
  // until `deadline`; 0 when the output ended or nothing came in time.
  [[nodiscard]] std::size_t ReadSome(void* data, std::size_t size, Deadline deadline);
  // Closes the child's standard input (it sees the end of input).
  void CloseInput();

  // Writes `input` to the child's standard input while it collects the child's standard output in
  // `out` and its captured standard error in `err` (when not null), until both outputs end; the
  // input is closed once written, or once the outputs end. A child still writing at `deadline` is
  // ended (Kill) and the result is false.
  [[nodiscard]] bool Collect(std::string_view input, std::string& out, std::string* err, Deadline deadline);

  // Closes the pipes and waits for the child to end until `deadline`; its exit code as Wait gives
  // it, or nothing when it still runs then.
  [[nodiscard]] std::optional<int> WaitUntil(Deadline deadline, std::string& description);
  // Closes the pipes and waits for the child to end. Returns its exit code as the system reports it
  // (0..255), or 128 + N when signal N ended it, or -1 when it cannot be waited for; `description`
  // says which in words.
  int Wait(std::string& description);
  // Ends the child at once (with its process group, where it has one).
  void Kill();

  // The system's identifier of the child; 0 before Start.
  [[nodiscard]] std::uint32_t id() const;

 private:
  // Start's checks before anything is made: not started yet, and a program named; false with the
  // reason in `error`.
  [[nodiscard]] bool MayStart(const std::vector<std::string>& argv, std::string& error) const;

  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// "exited with code N", and for a code that stands for a negative number its signed value in
// parentheses: "exited with code 253 (-3)" on Linux, where exit codes have 8 bits, and "exited
// with code 4294967293 (-3)" on Windows, where they have 32.
[[nodiscard]] std::string ExitDescription(std::uint32_t code, unsigned bits);

// This process's environment with `changes` applied (a variable set to the value, or removed when
// the value is empty), as NAME=VALUE entries sorted by name.
[[nodiscard]] std::vector<std::string> ChangedEnvironment(const std::map<std::string, std::string>& changes);

// This process's environment, name to value (UTF-8).
[[nodiscard]] std::map<std::string, std::string> CurrentEnvironment();

}  // namespace sb::process
