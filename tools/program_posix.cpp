/*
 * POSIX side of the running-program helpers: arguments are taken as given, the folder comes from
 * the /proc/self/exe link, and a file counts as executable when it is regular and passes access
 * with X_OK.
 */
#include "tools/program.h"

#include <unistd.h>

#include <filesystem>

namespace sb::tools {

const char kHostProgram[] = "signbridge-host";

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string ExecutableDirectory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().string();
}

bool IsExecutable(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace sb::tools
