/*
 * Makes the POSIX temporary folder with mkdtemp, which replaces the six X's in place with a unique
 * suffix and creates the folder for its owner only. The destructor removes the folder recursively
 * and ignores errors.
 */
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "testing/temp_dir.h"

namespace sb::test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::folder() const { return path_; }

}  // namespace sb::test
