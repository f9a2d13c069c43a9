#include "tools/doctor_checks.h"
#include "tools/utf8_path.h"

namespace sb::tools {

// A file this user can read; who else may read a secret is the file's access list's affair.
std::string KeyFileProblem(const std::filesystem::path& path, bool /*secret*/) {
  return ReadableFile(Utf8(path)) ? std::string() : ", which this user cannot read";
}

}  // namespace sb::tools
