/*
 * The Windows half of the file helpers. LastSystemError gives the system's message for
 * GetLastError. ReplaceFile ignores both modes and makes missing folders with create_directories.
 * It then creates a temporary file beside the target that must not exist yet, writes and flushes
 * it, and moves it over the target. The temporary file is deleted when any step after its creation
 * fails.
 */
#include <windows.h>

#include <filesystem>
#include <random>

#include "platform/system_message.h"
#include "platform/text_conversion.h"
#include "tools/file_io.h"
#include "tools/utf8_path.h"

namespace sb::tools {
namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::string LastError() {
  std::string text = sb::platform::Utf8FromWide(sb::platform::SystemMessage(GetLastError()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string LastSystemError() { return LastError(); }

bool ReplaceFile(const std::string& file, const std::string& text, unsigned /*mode*/, unsigned /*folder_mode*/,
                 std::string& error) {
  const std::filesystem::path target = PathFromUtf8(file);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) {
    error = "cannot create the folder " + Utf8(target.parent_path()) + ": " + ec.message();
    return false;
  }
  // Created new, never opened when something (a file, a link) is already there.
  std::wstring temp = target.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  std::random_device random;
  Handle out;
  for (int attempt = 0; attempt < 100; ++attempt) {
    out.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only an existing name leads to another try; any other error stops the loop at once.
    if (out.h != INVALID_HANDLE_VALUE || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)) {
      break;
    }
    temp = target.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(random());
  }
  // This is the last name tried, the one the error is about.
  const std::string temp_text = Utf8(std::filesystem::path(temp));
  if (out.h == INVALID_HANDLE_VALUE) {
    error = "cannot create " + temp_text + ": " + LastError();
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(out.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(out.h);
  // The error is taken before CloseHandle so the write's error is the one reported.
  if (!ok) error = "cannot write " + temp_text + ": " + LastError();
  CloseHandle(out.h);
  out.h = INVALID_HANDLE_VALUE;
  // MOVEFILE_WRITE_THROUGH makes the move return only once it is on disk.
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot replace " + file + ": " + LastError();
  } else if (ok) {
    return true;
  }
  DeleteFileW(temp.c_str());
  return false;
}

}  // namespace sb::tools
