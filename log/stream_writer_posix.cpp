#include "log/stream_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "error/text_conversion.h"

namespace {

std::string PathFromAnsi(const std::string& name) {
  return WideToMultiByte(MultiByteToWide(name, kCodePageAnsi), kCodePageUtf8);
}

std::string Utf8FromAnsi(const void* data, std::int32_t length) {
  return WideToMultiByte(
      MultiByteToWide(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length)),
                      kCodePageAnsi),
      kCodePageUtf8);
}

// Writes all of `bytes`, giving up silently on the first error.
void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Creates the folders of `folder` that do not exist yet, each with mode 0700 (the user's own log
// folder); false when one cannot be created.
bool CreateMissingFolders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// File names from the ANSI code page become UTF-8, the encoding of names on this system.
TFileWriter::TFileWriter(const std::string& file_name) : path_(PathFromAnsi(file_name)) {}

void TFileWriter::Write(const void* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || path_.empty()) return;
  std::FILE* file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr && errno == ENOENT && create_folders_ && CreateMissingFolders(path_.parent_path())) {
    file = std::fopen(path_.c_str(), "ab");
  }
  if (file == nullptr) return;
  const std::string text =
      sb::log::InsertCarriageReturns(static_cast<const char*>(data), static_cast<std::size_t>(length));
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

void TPermanentFileWriter::Open(const std::wstring& file_name) {
  const std::string path = WideToMultiByte(file_name, kCodePageUtf8);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  open_ = true;
  handle_ = fd;
}

TPermanentFileWriter::~TPermanentFileWriter() {
  if (open_) ::close(static_cast<int>(handle_));
}

void TPermanentFileWriter::Write(const void* data, std::int32_t length) {
  if (!open_ || data == nullptr || length <= 0) return;
  WriteAll(static_cast<int>(handle_),
           sb::log::InsertCarriageReturns(static_cast<const char*>(data), static_cast<std::size_t>(length)));
}

TConsoleWriter::TConsoleWriter(bool /*allocate_console*/) {
  if (::isatty(STDOUT_FILENO) != 1) return;
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  open_ = true;
  handle_ = fd;
}

TConsoleWriter::~TConsoleWriter() {
  if (open_) ::close(static_cast<int>(handle_));
}

void TConsoleWriter::Write(const void* data, std::int32_t length) {
  if (!open_ || data == nullptr || length <= 0) return;
  WriteAll(static_cast<int>(handle_), Utf8FromAnsi(data, length));
}

void TDebugWriter::Write(const void* data, std::int32_t length) {
  if (data == nullptr || length <= 0) return;
  // The text ends at `length` or at a zero byte before it, as a NUL-terminated string does.
  const std::string text = Utf8FromAnsi(data, length);
  syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}
