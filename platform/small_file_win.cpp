/*
 * Opens the file for reading, refuses anything that is not a disk file or is over the size limit,
 * then reads 64 KiB chunks until ReadFile returns zero bytes, stopping once the text passes
 * max_bytes. Failures keep the last error set by the failing call.
 */
#include <windows.h>

#include "platform/small_file.h"

namespace sb::platform {
namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) {
      // CloseHandle may change the last error, so the failing call's value is restored for the
      // caller.
      const DWORD saved = GetLastError();
      CloseHandle(h);
      SetLastError(saved);
    }
  }
};

}  // namespace

SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::size_t max_bytes, std::string& text) {
  text.clear();
  const Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  // CreateFileW has already set the last error, so nothing needs mapping here.
  if (file.h == INVALID_HANDLE_VALUE) return SmallFileRead::kFailed;
  // A pipe or a device is not read.
  if (GetFileType(file.h) != FILE_TYPE_DISK) return SmallFileRead::kNotRegularFile;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.h, &size)) return SmallFileRead::kFailed;
  // A file of exactly max_bytes is still read; one byte more is rejected.
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) return SmallFileRead::kTooLarge;
  char chunk[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, chunk, sizeof chunk, &n, nullptr)) return SmallFileRead::kFailed;
    // Zero bytes read on a disk file marks its end.
    if (n == 0) return SmallFileRead::kDone;
    // This catches a file that grew past the limit after its size was checked.
    if (text.append(chunk, n).size() > max_bytes) return SmallFileRead::kTooLarge;
  }
}

}  // namespace sb::platform
