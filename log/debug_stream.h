// Log streams and log records.
//
// A TDebugStream owns an ordered list of stream writers and sends every block of text it receives
// to all of them in turn, under its own re-entrant mutex, so one Write reaches every writer without
// interleaving with another Write to the same stream. A writer that throws is removed from the
// stream for good; the text still reaches the writers after it. The stream can prefix every line
// with a local time stamp, and puts the date on a line of its own above the first stamped line of
// each day.
//
// A TDebugRecord holds one acquisition of its stream's mutex from creation to destruction, so a
// chain of insertions (numbers, texts, COM strings, times, values, objects) is written as one
// uninterrupted piece. Wide text is converted to the ANSI code page.
//
// Three process-wide streams exist from start-up to exit (runtime/startup.h): the debugger stream (a
// TDebugWriter), the error stream (a TDebugWriter, a TConsoleWriter and a TFileWriter on the error
// log) and the console stream (a TConsoleWriter). Building them touches no file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>

#include "log/stream_writer.h"
#include "sync/mutex.h"
#include "value/smart_ptr.h"

class _bstr_t;
class _time_t;
class _value_t;
class TDebugRecord;

#if defined(__GNUC__) || defined(__clang__)
#define SB_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define SB_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace sb::log {
// A local time as the system's calendar-time record gives it.
struct LocalTime {
  std::uint16_t year, month, day, hour, minute, second, millisecond;
};
using LocalTimeSource = LocalTime (*)();
LocalTime CurrentLocalTime();
}  // namespace sb::log

class TDebugStream {
 public:
  using Writer = SmartPtr<TStreamWriter>;

  TDebugStream();
  explicit TDebugStream(Writer w1);
  TDebugStream(Writer w1, Writer w2);
  TDebugStream(Writer w1, Writer w2, Writer w3);
  TDebugStream(const TDebugStream&) = delete;
  TDebugStream& operator=(const TDebugStream&) = delete;
  virtual ~TDebugStream();

  void AddWriter(Writer writer);
  // Removes the first entry that refers to the same object; an unknown writer changes nothing.
  void RemoveWriter(const Writer& writer);
  void ClearWriters();
  void SetWriter(Writer writer);
  // Appends every writer of `other`, in its order (the same objects, now shared). Takes this
  // stream's lock, then the other's; two threads must not add two streams to each other at once.
  void AddWriters(TDebugStream& other);

  // Sends `length` bytes to every writer; nothing happens for null data or a length of 0.
  TDebugStream& Write(const void* data, std::int32_t length);
  // printf-style formatting into at most 4095 characters (a longer text is cut), then Write.
  TDebugStream& Format(const char* format, ...) SB_PRINTF_FORMAT(2, 3);
  // Writes each byte as two upper-case hex digits, separated by one blank.
  TDebugRecord Dump(const void* data, std::int32_t length);

  // Prefix lines with a local time stamp. `source` replaces the system clock (for tests).
  void SetTimeStamps(bool on, sb::log::LocalTimeSource source = nullptr);

  // The stream's lock; a TDebugRecord holds it.
  TMutex& Lock() noexcept SB_RETURN_CAPABILITY(lock_) { return lock_; }
  std::size_t WriterCount();

 private:
  std::string Stamp() SB_REQUIRES(lock_);

  std::list<Writer> writers_ SB_GUARDED_BY(lock_);
  TMutex lock_;
  bool at_line_start_ SB_GUARDED_BY(lock_) = true;
  bool time_stamps_ SB_GUARDED_BY(lock_) = false;
  std::uint16_t last_day_ SB_GUARDED_BY(lock_) = 0;
  sb::log::LocalTimeSource time_source_ SB_GUARDED_BY(lock_) = nullptr;
};

class TDebugRecord {
 public:
  explicit TDebugRecord(TDebugStream& stream);
  TDebugRecord(const TDebugRecord& other);
  TDebugRecord& operator=(const TDebugRecord&) = delete;
  ~TDebugRecord();

  TDebugRecord& operator<<(int value);
  TDebugRecord& operator<<(bool value);
  TDebugRecord& operator<<(unsigned char value);
  TDebugRecord& operator<<(unsigned short value);
  TDebugRecord& operator<<(unsigned int value);
  TDebugRecord& operator<<(long value);
  TDebugRecord& operator<<(unsigned long value);
  TDebugRecord& operator<<(long long value);
  TDebugRecord& operator<<(unsigned long long value);
  TDebugRecord& operator<<(double value);
  TDebugRecord& operator<<(char value);
  TDebugRecord& operator<<(const char* text);     // null writes "<null>"
  TDebugRecord& operator<<(const wchar_t* text);  // null writes "<null>"
  TDebugRecord& operator<<(std::string_view text);   // pointer and length: exactly those bytes
  TDebugRecord& operator<<(std::wstring_view text);  // pointer and length: those code units
  TDebugRecord& operator<<(const std::string& text);
  TDebugRecord& operator<<(const std::wstring& text);
  TDebugRecord& operator<<(const _bstr_t& text);     // nothing for an empty COM string
  TDebugRecord& operator<<(const _time_t& time);
  TDebugRecord& operator<<(const _value_t& value);   // "<void>" when empty or of size 0
  TDebugRecord& operator<<(const SmartPtrObj* object);  // null writes "<NULL>"

  template <typename T>
  TDebugRecord& operator<<(const SmartPtr<T>& object) {
    return *this << static_cast<const SmartPtrObj*>(object.get());
  }

 private:
  TDebugStream* stream_;
};

// Starts a record on `stream` with one value. The double form formats before the record exists,
// as the stream's own insertion of a double does.
TDebugRecord operator<<(TDebugStream& stream, double value);
template <typename T>
TDebugRecord operator<<(TDebugStream& stream, const T& value) {
  TDebugRecord record(stream);
  record << value;
  return record;
}

// The process-wide streams.
TDebugStream& DebuggerStream();
TDebugStream& ErrorStream();
TDebugStream& ConsoleStream();

namespace sb::log {
// Where the error stream's file writer points: "c:\error.log" on Windows; on Linux error.log in
// ${XDG_STATE_HOME:-$HOME/.local/state}/signbridge/, the names kept as the environment's bytes,
// and no file at all (an empty path) when neither variable holds an absolute folder. The writer
// creates the missing folders when it first writes.
std::filesystem::path ErrorLogPath();
}  // namespace sb::log
