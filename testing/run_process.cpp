#include "testing/run_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "process/child_process.h"

namespace sb::test {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, const RunOptions& options) {
  process::ChildOptions child_options;
  child_options.environment = env;
  child_options.directory = options.cwd;
  child_options.capture_error = true;
  // A group of its own, so that a time-out ends the program together with what it started.
  child_options.own_group = true;
  process::ChildProcess child;
  std::string error;
  if (!child.Start(argv, child_options, error)) throw std::runtime_error(error);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string description;
  // The outputs are closed; the process may still be running (it closed them itself).
  result.timed_out = !child.Collect(input, result.out, &result.err, deadline) ||
                     !child.WaitUntil(deadline, description).has_value();
  if (result.timed_out) {
    child.Kill();
    ADD_FAILURE() << argv[0] << " still ran after " << options.timeout.count() << " s and was killed";
  }
  result.exit_code = child.Wait(description);
  return result;
}

int RunWithOutputClosed(const std::vector<std::string>& argv, const std::string& input,
                        const std::map<std::string, std::string>& env) {
  process::ChildOptions child_options;
  child_options.environment = env;
  child_options.output_closed = true;
  process::ChildProcess child;
  std::string error;
  if (!child.Start(argv, child_options, error)) throw std::runtime_error(error);
  // A program that ends without reading all of it makes the write fail; that is no error here.
  static_cast<void>(child.Write(input.data(), input.size()));
  std::string description;
  return child.Wait(description);
}

}  // namespace sb::test
