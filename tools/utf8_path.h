// File names in the tool's strings are UTF-8 text. A path is made from such a string and turned
// back into one only through these two functions: on Windows they convert to and from the UTF-16
// of the file system (the narrow forms of std::filesystem would go through the ANSI code page and
// lose every character it lacks); on Linux names are bytes and pass unchanged.
#pragma once

#include <filesystem>
#include <string>

namespace sb::tools {

inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace sb::tools
