// A fresh empty folder for one test.
#pragma once

#include <cstdio>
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

// A fresh TempDir made the current folder for the object's lifetime (for code that writes into
// the current folder); the previous current folder is restored before the folder is removed.
class TempCurrentDir {
 public:
  explicit TempCurrentDir(const std::string& prefix = "sb-test")
      : folder_(prefix), previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.folder());
  }
  ~TempCurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  TempCurrentDir(const TempCurrentDir&) = delete;
  TempCurrentDir& operator=(const TempCurrentDir&) = delete;
  const TempDir& dir() const { return folder_; }

 private:
  TempDir folder_;
  std::filesystem::path previous_;
};

// The first `size` bytes of the file at `path` (all of it when shorter; "" when it cannot be read).
inline std::string ReadFileStart(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  bytes.resize(std::fread(bytes.data(), 1, size, file));
  std::fclose(file);
  return bytes;
}

}  // namespace sb::test
