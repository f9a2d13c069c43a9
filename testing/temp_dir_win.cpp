/*
 * Makes the Windows temporary folder by trying names until CreateDirectoryW creates a new one, and
 * keeps the path as UTF-8 text.
 */
#include <windows.h>

#include <stdexcept>

#include "platform/text_conversion.h"
#include "testing/temp_dir.h"

namespace sb::test {

TempDir::TempDir(const std::string& prefix) {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  for (unsigned attempt = 0;; ++attempt) {
    // The name joins the prefix, the process id, the tick count and the attempt number, so a taken
    // name is retried with the next attempt.
    const std::wstring candidate = std::wstring(base) + sb::platform::WideFromUtf8(prefix) + L"-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()) +
                                   L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = sb::platform::Utf8FromWide(candidate);
      return;
    }
    // Only a name collision is retried; any other failure throws.
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create a temporary folder");
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
}

// Built from a u8string so that the UTF-8 text is not read in the ANSI code page.
std::filesystem::path TempDir::folder() const { return std::filesystem::path(std::u8string(path_.begin(), path_.end())); }

}  // namespace sb::test
