/*
 * Code both systems share for ChildProcess: Start's checks before anything is made, Wait as a
 * WaitUntil with no limit, the words for an exit code, and the environment a child is given.
 */
#include "process/child_process.h"

namespace sb::process {

bool ChildProcess::MayStart(const std::vector<std::string>& argv, std::string& error) const {
  if (handles_ != nullptr) {
    error = "a process was already started";
    return false;
  }
  if (argv.empty()) {
    error = "no program was named";
    return false;
  }
  return true;
}

// Deadline::max() makes both systems' WaitUntil block until the child ends, so the optional always
// holds a value here.
int ChildProcess::Wait(std::string& description) { return *WaitUntil(Deadline::max(), description); }

std::string ExitDescription(std::uint32_t code, unsigned bits) {
  std::string text = "exited with code " + std::to_string(code);
  // Worked example: with 8 bits the sign bit is 128, so code 253 is at least 128 and 253 - 256 =
  // -3 is added; code 127 stays alone. With 32 bits, 4294967293 - 4294967296 gives -3.
  const std::int64_t sign_bit = std::int64_t{1} << (bits - 1);
  if (static_cast<std::int64_t>(code) >= sign_bit) {
    text += " (" + std::to_string(static_cast<std::int64_t>(code) - 2 * sign_bit) + ")";
  }
  return text;
}

std::vector<std::string> ChangedEnvironment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> variables = CurrentEnvironment();
  for (const auto& [name, value] : changes) {
    // An empty value removes the variable, so a variable cannot be given an empty value this way.
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace sb::process
