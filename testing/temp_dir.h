// A fresh empty folder for one test.
#pragma once

#include <filesystem>
#include <string>

namespace sb::test {

// A new folder of this process's own below the system's temporary folder, named after `prefix`,
// removed with everything in it by the destructor. Throws std::runtime_error when none can be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder as UTF-8 text.
  const std::string& path() const { return path_; }
  // The folder as a path.
  std::filesystem::path folder() const;

 private:
  std::string path_;
};

}  // namespace sb::test
