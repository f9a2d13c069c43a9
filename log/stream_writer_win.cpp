/*
 * Windows forms of the four stream writers. TFileWriter reopens its file in append text mode on
 * each write, making missing folders first when asked. TPermanentFileWriter keeps one handle from
 * Open and inserts the CRs itself. TConsoleWriter writes only when standard output is a console,
 * converting text to the OEM code page. TDebugWriter hands text to OutputDebugStringA.
 */
#include "log/stream_writer.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "error/text_conversion.h"

namespace {

// Creates the folders of `folder` that do not exist yet; false when one cannot be created.
bool CreateMissingFolders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    // For "C:\logs\app", the prefixes "C:" and "C:\" have no relative path and are skipped, then
    // "C:\logs" and "C:\logs\app" are created.
    if (!prefix.has_relative_path()) continue;  // the drive and root exist or nothing can be made
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

}  // namespace

// An empty name stays empty, so every later Write returns at once.
TFileWriter::TFileWriter(const std::string& file_name)
    : path_(file_name.empty() ? std::wstring() : MultiByteToWide(file_name, kCodePageAnsi)) {}

void TFileWriter::Write(const void* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || path_.empty()) return;
  std::FILE* file = _wfopen(path_.c_str(), L"a+");  // text mode: LF becomes CR LF
  // A second open is tried only after a missing-path error, with folder creation enabled and the
  // folders made.
  if (file == nullptr && errno == ENOENT && create_folders_ && CreateMissingFolders(path_.parent_path())) {
    file = _wfopen(path_.c_str(), L"a+");
  }
  if (file == nullptr) return;
  std::fwrite(data, 1, static_cast<std::size_t>(length), file);
  std::fclose(file);
}

void TPermanentFileWriter::Open(const std::wstring& file_name) {
  // The sharing flags let other writers and readers use the file while this handle is held.
  // OPEN_ALWAYS creates the file if it is missing.
  HANDLE file = CreateFileW(file_name.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  SetFilePointer(file, 0, nullptr, FILE_END);
  open_ = true;
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

TPermanentFileWriter::~TPermanentFileWriter() {
  if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void TPermanentFileWriter::Write(const void* data, std::int32_t length) {
  if (!open_ || data == nullptr || length <= 0) return;
  // The handle writes raw bytes, so the CRs are inserted here to match the text-mode output of
  // TFileWriter.
  const std::string text =
      sb::log::InsertCarriageReturns(static_cast<const char*>(data), static_cast<std::size_t>(length));
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

TConsoleWriter::TConsoleWriter(bool allocate_console) {
  // The result of AllocConsole is not checked; the console test below decides whether the writer
  // opens.
  if (allocate_console) AllocConsole();
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // A redirected standard output (a pipe or file) is no console: WriteConsoleA would fail anyway.
  if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) return;
  handle_ = reinterpret_cast<std::intptr_t>(output);
  open_ = true;
}

TConsoleWriter::~TConsoleWriter() = default;  // the standard handle is not ours to close

void TConsoleWriter::Write(const void* data, std::int32_t length) {
  if (!open_ || data == nullptr || length <= 0) return;
  std::string text(static_cast<const char*>(data), static_cast<std::size_t>(length));
  // CharToOemA converts the buffer in place and keeps its length.
  CharToOemA(text.c_str(), text.data());
  DWORD written = 0;
  WriteConsoleA(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(length), &written,
                nullptr);
}

void TDebugWriter::Write(const void* data, std::int32_t length) {
  if (data == nullptr || length <= 0) return;
  // The copy adds a terminating NUL. OutputDebugStringA stops at the first NUL, so {'x', '\0',
  // 'y'} sends only "x".
  const std::string text(static_cast<const char*>(data), static_cast<std::size_t>(length));
  OutputDebugStringA(text.c_str());
}
