// Stream writers: the ends of the log routes.
//
// A writer takes a block of already formatted narrow text (bytes in the ANSI code page) and puts
// it somewhere. Writers know nothing about records, time stamps or locking, report no failure to
// deliver (undeliverable text is dropped), and throw only when memory runs out. They are reference
// counted (SmartPtrObj, inherited virtually) and held through SmartPtr; one writer may sit in
// several streams.
//
// Line feeds reach log files as carriage return plus line feed on every platform, so a log file
// has the same bytes everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "value/smart_ptr.h"

class TStreamWriter : public virtual SmartPtrObj {
 public:
  virtual void Write(const void* data, std::int32_t length) = 0;

 protected:
  TStreamWriter() = default;
};

// Opens the named file for appending on every Write, writes the block and closes the file again,
// so nothing stays open between writes and a writer that never writes creates no file. Every line
// feed is written as carriage return plus line feed (as a text-mode file does). A file that
// cannot be opened drops the text.
//
// The name is either narrow text in the ANSI code page or a path as the file system spells it
// (bytes on Linux, UTF-16 on Windows), kept as given. An empty path names no file: such a writer
// drops everything. With `create_folders`, a write that finds the file's folder missing creates
// the missing folders (mode 0700 on Linux) and tries once more.
class TFileWriter : public TStreamWriter {
 public:
  explicit TFileWriter(const std::string& file_name);
  TFileWriter(std::filesystem::path file, bool create_folders);
  void Write(const void* data, std::int32_t length) override;
  const std::filesystem::path& FilePath() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool create_folders_ = false;
};

// Opens the file once, for appending (created when missing; other processes may read and delete
// it meanwhile), and keeps it open until destruction. A file that cannot be opened leaves the
// writer silent for its whole life; construction never throws for that. Write puts a carriage
// return in front of every line feed, even one that already follows a carriage return.
class TPermanentFileWriter : public TStreamWriter {
 public:
  explicit TPermanentFileWriter(const std::string& file_name);    // ANSI code page
  explicit TPermanentFileWriter(const std::wstring& file_name);   // UTF-16
  TPermanentFileWriter(const TPermanentFileWriter&) = delete;
  TPermanentFileWriter& operator=(const TPermanentFileWriter&) = delete;
  ~TPermanentFileWriter() override;
  void Write(const void* data, std::int32_t length) override;
  bool IsOpen() const noexcept { return open_; }

 private:
  void Open(const std::wstring& file_name);
  bool open_ = false;
  std::intptr_t handle_ = 0;
};

// Writes to the console that was standard output at construction, and never into a redirected
// standard output (for the host standard output is the protocol pipe).
//
// Windows: `allocate_console` calls AllocConsole first; the text is converted from the ANSI to the
// OEM code page and written with WriteConsoleA, which fails, writing nothing, when standard output
// is not a console.
// Linux: there is no console to allocate and the flag is ignored. Standard output is kept only
// when it is a terminal at construction; the text is converted from the ANSI code page to UTF-8,
// the encoding of the terminal. Otherwise every write is dropped.
class TConsoleWriter : public TStreamWriter {
 public:
  explicit TConsoleWriter(bool allocate_console);
  TConsoleWriter(const TConsoleWriter&) = delete;
  TConsoleWriter& operator=(const TConsoleWriter&) = delete;
  ~TConsoleWriter() override;
  void Write(const void* data, std::int32_t length) override;
  bool HasConsole() const noexcept { return open_; }

 private:
  bool open_ = false;
  std::intptr_t handle_ = 0;
};

// Sends exactly `length` bytes, as one NUL-terminated text, to the debugger's output.
// Linux: to the system log at debug priority, converted from the ANSI code page to UTF-8.
class TDebugWriter : public TStreamWriter {
 public:
  TDebugWriter() = default;
  void Write(const void* data, std::int32_t length) override;
};

namespace sb::log {
// `bytes` with a carriage return inserted in front of every line feed.
std::string InsertCarriageReturns(const char* bytes, std::size_t length);
}  // namespace sb::log
