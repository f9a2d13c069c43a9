/*
 * Implements the log stream and its records. Every route ends in Write: Format prints into a fixed
 * buffer and calls it, Dump and the record insertions go through Format or Write, and Write stamps
 * line starts before handing one block to each writer in list order. All of this runs under the
 * stream's re-entrant lock. A record takes one more hold of that same lock for its whole life, so
 * a chain of insertions on one thread keeps other threads' writes out until the record is
 * destroyed.
 */
#include "log/debug_stream.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "com/com.h"
#include "error/text_conversion.h"
#include "sync/scoped_lock.h"
#include "value/time.h"
#include "value/value.h"

TDebugStream::TDebugStream() = default;

TDebugStream::TDebugStream(Writer w1) { AddWriter(std::move(w1)); }

// Writers are added in argument order, which is the order Write calls them in.
TDebugStream::TDebugStream(Writer w1, Writer w2) {
  AddWriter(std::move(w1));
  AddWriter(std::move(w2));
}

TDebugStream::TDebugStream(Writer w1, Writer w2, Writer w3) {
  AddWriter(std::move(w1));
  AddWriter(std::move(w2));
  AddWriter(std::move(w3));
}

// Members go in reverse order: the lock's handle is closed first, then the writers are released.
TDebugStream::~TDebugStream() = default;

// Duplicates are allowed: the same object added twice receives every block twice.
void TDebugStream::AddWriter(Writer writer) {
  TScopedLock scoped(lock_);
  writers_.push_back(std::move(writer));
}

// Matches by object identity through get(), so a different SmartPtr to the same writer finds it;
// only the first matching entry is erased.
void TDebugStream::RemoveWriter(const Writer& writer) {
  TScopedLock scoped(lock_);
  for (auto it = writers_.begin(); it != writers_.end(); ++it) {
    if (it->get() == writer.get()) {
      writers_.erase(it);
      return;
    }
  }
}

void TDebugStream::ClearWriters() {
  TScopedLock scoped(lock_);
  writers_.clear();
}

// The clear and the add take the lock separately, so a Write from another thread can run between
// them and reach no writer.
void TDebugStream::SetWriter(Writer writer) {
  ClearWriters();
  AddWriter(std::move(writer));
}

// The lock is re-entrant, so adding a stream to itself takes the same lock twice without blocking.
void TDebugStream::AddWriters(TDebugStream& other) {
  TScopedLock mine(lock_);
  TScopedLock theirs(other.lock_);
  // Copy first: adding a stream to itself doubles its list once instead of looping for ever.
  const std::vector<Writer> added(other.writers_.begin(), other.writers_.end());
  writers_.insert(writers_.end(), added.begin(), added.end());
}

std::size_t TDebugStream::WriterCount() {
  TScopedLock scoped(lock_);
  return writers_.size();
}

// Does not reset at_line_start_ or last_day_; at_line_start_ only changes while stamping is on,
// and it starts as true.
void TDebugStream::SetTimeStamps(bool on, sb::log::LocalTimeSource source) {
  TScopedLock scoped(lock_);
  time_stamps_ = on;
  time_source_ = source;
}

// Only the day of the month is compared with last_day_. Since last_day_ starts at 0 and days run
// from 1, the first stamp always carries the date line. Example: 9 h 5 min 3 s 7 ms on the same
// day gives "09:05:03.007 ".
std::string TDebugStream::Stamp() {
  const sb::log::LocalTime t =
      time_source_ != nullptr ? time_source_() : sb::log::CurrentLocalTime();
  char buffer[260];
  if (t.day == last_day_) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d ", t.hour, t.minute, t.second,
                  t.millisecond);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d\n%02d:%02d:%02d.%03d ", t.day, t.month,
                  t.year, t.hour, t.minute, t.second, t.millisecond);
    last_day_ = t.day;
  }
  return buffer;
}

TDebugStream& TDebugStream::Write(const void* data, std::int32_t length) {
  // Returns before taking the lock, so rejected input never waits for another thread.
  if (data == nullptr || length <= 0) return *this;
  TScopedLock scoped(lock_);

  const char* bytes = static_cast<const char*>(data);
  std::string stamped;
  // Works on a copy, because stamps are inserted into the text and the caller's bytes must not
  // change.
  if (time_stamps_) {
    stamped.assign(bytes, static_cast<std::size_t>(length));
    std::size_t pos = 0;
    // A stamp goes before the first byte only when the previous stamped write ended with a line
    // feed, so a line split across writes gets a single stamp.
    if (at_line_start_) {
      const std::string stamp = Stamp();
      stamped.insert(0, stamp);
      pos = stamp.size();
      at_line_start_ = false;
    }
    // Each line feed followed by more bytes gets a stamp after it. A trailing line feed instead
    // sets at_line_start_, so the next Write stamps its start. Example: "a\nb" becomes stamp +
    // "a\n" + stamp + "b".
    for (pos = stamped.find('\n', pos); pos != std::string::npos; pos = stamped.find('\n', pos)) {
      ++pos;
      if (pos < stamped.size()) {
        const std::string stamp = Stamp();
        stamped.insert(pos, stamp);
        pos += stamp.size();
      } else {
        at_line_start_ = true;
      }
    }
    bytes = stamped.data();
    length = static_cast<std::int32_t>(stamped.size());
  }

  // A writer that throws is erased, and erase returns the next entry, so later writers still get
  // this block. If erasing itself throws, the entry is skipped and stays in the list.
  for (auto it = writers_.begin(); it != writers_.end();) {
    try {
      (*it)->Write(bytes, length);
      ++it;
    } catch (...) {
      try {
        it = writers_.erase(it);
      } catch (...) {
        ++it;
      }
    }
  }
  return *this;
}

TDebugStream& TDebugStream::Format(const char* format, ...) {
  // vsnprintf returns the full length it wanted. kept clamps that to the 4095 characters that fit
  // before the terminator, so n = 5000 writes 4095. A negative n (a formatting error) writes
  // nothing.
  char buffer[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return *this;
  const int kept = n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
  return Write(buffer, kept);
}

// The record is created before any byte is written, so the bytes and anything chained onto the
// returned record share one hold of the lock. A length of 0 or less writes nothing.
TDebugRecord TDebugStream::Dump(const void* data, std::int32_t length) {
  TDebugRecord record(*this);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Every byte but the last is followed by a blank, so {0x00, 0xAB, 0x10} gives "00 AB 10".
  for (std::int32_t i = 0; i < length; ++i) Format(i + 1 < length ? "%02X " : "%02X", bytes[i]);
  return record;
}

TDebugRecord operator<<(TDebugStream& stream, double value) {
  stream.Format("%g", value);
  return TDebugRecord(stream);
}

// --- records ------------------------------------------------------------------------------------

// A record holds its stream's lock beyond the scope of any one function (records are handed back
// from the insertions), which the thread-safety analysis cannot follow.
TDebugRecord::TDebugRecord(TDebugStream& stream) SB_NO_THREAD_SAFETY_ANALYSIS : stream_(&stream) {
  // Each record, copies included, adds one acquisition and its destructor removes one. A copy made
  // on the same thread therefore relies on the lock being re-entrant.
  stream_->Lock().Lock();
}

TDebugRecord::TDebugRecord(const TDebugRecord& other) SB_NO_THREAD_SAFETY_ANALYSIS : stream_(other.stream_) {
  stream_->Lock().Lock();
}

TDebugRecord::~TDebugRecord() SB_NO_THREAD_SAFETY_ANALYSIS { stream_->Lock().Unlock(); }

namespace {
std::string Narrow(std::wstring_view text) { return WideToMultiByte(text, kCodePageAnsi); }
}  // namespace

TDebugRecord& TDebugRecord::operator<<(int value) {
  stream_->Format("%d", value);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(bool value) {
  return *this << std::string_view(value ? "true" : "false");
}
// Widened to unsigned so the value prints as a number and not as a character: 200 gives "200".
TDebugRecord& TDebugRecord::operator<<(unsigned char value) {
  stream_->Format("%u", static_cast<unsigned>(value));
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(unsigned short value) {
  stream_->Format("%u", static_cast<unsigned>(value));
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(unsigned int value) {
  stream_->Format("%u", value);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(long value) {
  stream_->Format("%ld", value);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(unsigned long value) {
  stream_->Format("%lu", value);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(long long value) {
  stream_->Format("%lld", value);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(unsigned long long value) {
  stream_->Format("%llu", value);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(double value) {
  stream_->Format("%g", value);
  return *this;
}
// Written as one raw byte, not as its numeric value.
TDebugRecord& TDebugRecord::operator<<(char value) {
  stream_->Write(&value, 1);
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(const char* text) {
  return *this << std::string_view(text != nullptr ? text : "<null>");
}
TDebugRecord& TDebugRecord::operator<<(const wchar_t* text) {
  if (text == nullptr) return *this << std::string_view("<null>");
  return *this << std::wstring_view(text);
}
// Writes exactly size() bytes, embedded NULs included; the size is narrowed to int32.
TDebugRecord& TDebugRecord::operator<<(std::string_view text) {
  stream_->Write(text.data(), static_cast<std::int32_t>(text.size()));
  return *this;
}
// The narrowed temporary lives until the end of the full expression, which is long enough for the
// Write inside.
TDebugRecord& TDebugRecord::operator<<(std::wstring_view text) {
  return *this << std::string_view(Narrow(text));
}
TDebugRecord& TDebugRecord::operator<<(const std::string& text) {
  return *this << std::string_view(text);
}
TDebugRecord& TDebugRecord::operator<<(const std::wstring& text) {
  return *this << std::wstring_view(text);
}
// An empty string returns without any Write.
TDebugRecord& TDebugRecord::operator<<(const _bstr_t& text) {
  if (text.length() == 0) return *this;
  return *this << static_cast<const char*>(text);
}
TDebugRecord& TDebugRecord::operator<<(const _time_t& time) { return *this << time.text(); }
TDebugRecord& TDebugRecord::operator<<(const _value_t& value) {
  if (value.size() == 0) return *this << std::string_view("<void>");
  // Goes through "%s", so the text ends at its first NUL and is cut at 4095 characters.
  stream_->Format("%s", value.to_string().c_str());
  return *this;
}
TDebugRecord& TDebugRecord::operator<<(const SmartPtrObj* object) {
  // A non-null object writes whatever its describe() returns.
  if (object == nullptr) return *this << std::string_view("<NULL>");
  return *this << object->describe();
}
