/*
 * Looks for the host first in the tool's own folder and then in ../host beside it, returning the
 * first executable candidate as a weakly canonical UTF-8 path.
 */
#include "tools/program.h"

#include <filesystem>

#include "tools/utf8_path.h"

namespace sb::tools {

std::string FindHostBinary() {
  const std::string dir = ExecutableDirectory();
  if (dir.empty()) return {};
  const std::filesystem::path here = PathFromUtf8(dir);
  for (const std::filesystem::path& candidate : {here / kHostProgram, here / ".." / "host" / kHostProgram}) {
    if (!IsExecutable(Utf8(candidate))) continue;
    std::error_code ec;
    return Utf8(std::filesystem::weakly_canonical(candidate, ec));
  }
  return {};
}

}  // namespace sb::tools
