/*
 * Tests the log stream through writers that record or throw. They cover writer-list changes, the
 * fan-out of each block, dropping a throwing writer, time stamps carried across writes, Format's
 * cut-off, Dump's spacing, the text of each record insertion, the lock a record holds against
 * other threads, and the writer counts of the process-wide streams.
 */
#include "log/debug_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "com/com.h"
#include "value/value.h"

namespace {

// Keeps every block it receives.
class RecordingWriter final : public TStreamWriter {
 public:
  // One entry per Write call, so a test can tell how many blocks arrived as well as their joined
  // text.
  std::vector<std::string> blocks;
  void Write(const void* data, std::int32_t length) override {
    blocks.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  std::string All() const {
    std::string all;
    for (const auto& block : blocks) all += block;
    return all;
  }
};

// Counts its calls, so a test can show the stream calls it only once before dropping it.
class ThrowingWriter final : public TStreamWriter {
 public:
  int calls = 0;
  void Write(const void*, std::int32_t) override {
    ++calls;
    throw std::runtime_error("writer broke");
  }
};

class DebugStreamTest : public ::testing::Test {
 protected:
  SmartPtr<RecordingWriter> recorder{new RecordingWriter};
  // Each test starts with a stream whose single writer is recorder.
  TDebugStream stream{SmartPtr<TStreamWriter>(recorder)};

  void Put(const std::string& text) {
    stream.Write(text.data(), static_cast<std::int32_t>(text.size()));
  }
};

// Null data and a zero length both return before any writer is called.
TEST_F(DebugStreamTest, EmptyWritesReachNoWriter) {
  stream.Write(nullptr, 5);
  stream.Write("abc", 0);
  EXPECT_TRUE(recorder->blocks.empty());
}

// The thrower sits between two recorders: after the first block it is gone, both recorders still
// get every block, and two writers remain.
TEST_F(DebugStreamTest, ThrowingWriterIsCalledOnceAndDroppedOthersKeepReceiving) {
  SmartPtr<ThrowingWriter> thrower(new ThrowingWriter);
  SmartPtr<RecordingWriter> after(new RecordingWriter);
  stream.AddWriter(SmartPtr<TStreamWriter>(thrower));
  stream.AddWriter(SmartPtr<TStreamWriter>(after));
  Put("1");
  Put("2");
  Put("3");
  EXPECT_EQ(thrower->calls, 1);
  EXPECT_EQ(recorder->All(), "123");
  EXPECT_EQ(after->All(), "123");
  EXPECT_EQ(stream.WriterCount(), 2u);
}

TEST_F(DebugStreamTest, WriterListOperations) {
  SmartPtr<RecordingWriter> stranger(new RecordingWriter);
  stream.RemoveWriter(SmartPtr<TStreamWriter>(stranger));
  EXPECT_EQ(stream.WriterCount(), 1u) << "removing an unknown writer changes nothing";

  TDebugStream other;
  other.AddWriters(stream);
  // other holds one entry, the recorder, so adding itself copies that entry once and the count
  // becomes 2.
  other.AddWriters(other);  // a stream added to itself doubles its list once
  EXPECT_EQ(other.WriterCount(), 2u);
  other.Write("x", 1);
  EXPECT_EQ(recorder->All(), "xx") << "the same writer object sits in both entries";

  // Both entries refer to the recorder; removing it drops only one of them.
  other.RemoveWriter(SmartPtr<TStreamWriter>(recorder));
  EXPECT_EQ(other.WriterCount(), 1u) << "only the first matching entry goes";
  other.SetWriter(SmartPtr<TStreamWriter>(stranger));
  other.Write("y", 1);
  EXPECT_EQ(stranger->All(), "y");
  EXPECT_EQ(recorder->All(), "xx");
}

sb::log::LocalTime g_time{2026, 12, 13, 9, 5, 3, 7};
sb::log::LocalTime FakeTime() { return g_time; }

// Steps are written one after another, and each expected text depends on where the previous write
// left the line.
TEST_F(DebugStreamTest, TimeStampsFollowLineStartsAcrossWrites) {
  g_time = {2026, 12, 13, 9, 5, 3, 7};
  stream.SetTimeStamps(true, &FakeTime);
  const char* stamp = "09:05:03.007 ";
  struct Step {
    std::string written, delivered;
  };
  // The first stamp always carries the date line. A line feed with text after it stamps inside the
  // block. A block starting mid-line gets no stamp. A block after a trailing line feed is stamped
  // at its start.
  const Step steps[] = {
      {"first\n", std::string("13.12.2026\n") + stamp + "first\n"},  // the date above the first
      {"a\nb", std::string(stamp) + "a\n" + stamp + "b"},
      {"c\n", "c\n"},  // continues the unfinished line
      {"d", std::string(stamp) + "d"},
  };
  for (const Step& step : steps) {
    recorder->blocks.clear();
    Put(step.written);
    EXPECT_EQ(recorder->All(), step.delivered) << step.written;
  }
  recorder->blocks.clear();
  g_time = {2026, 12, 14, 0, 0, 1, 500};
  // The block starts mid-line, so its leading line feed is kept unstamped. The day has changed, so
  // the stamp after it brings a new date line.
  Put("\nnext day");
  EXPECT_EQ(recorder->All(), "\n14.12.2026\n00:00:01.500 next day");
}

// 5000 characters are asked for; one byte of the 4096-byte buffer goes to the terminator, leaving
// 4095.
TEST_F(DebugStreamTest, FormatCutsAtFourThousandNinetyFiveCharacters) {
  const std::string long_text(5000, 'x');
  stream.Format("%s", long_text.c_str());
  EXPECT_EQ(recorder->All(), std::string(4095, 'x'));
}

TEST_F(DebugStreamTest, DumpSeparatesBytesByOneBlank) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x10};
  struct Case {
    std::int32_t length;
    const char* expected;
  };
  // A length of 0 makes no Format call, so nothing is delivered.
  for (const Case& c : {Case{3, "00 AB 10"}, Case{1, "00"}, Case{0, ""}}) {
    recorder->blocks.clear();
    stream.Dump(bytes, c.length);
    EXPECT_EQ(recorder->All(), c.expected);
  }
  recorder->blocks.clear();
  const unsigned char one = 0x0F;
  // Dump returns a record, so a further insertion joins the same piece: "0F!".
  stream.Dump(&one, 1) << '!';
  EXPECT_EQ(recorder->All(), "0F!");
}

TEST_F(DebugStreamTest, RecordTextsForEveryKindOfValue) {
  struct Case {
    void (*insert)(TDebugRecord&);
    std::string expected;
  };
  const Case cases[] = {
      {[](TDebugRecord& r) { r << static_cast<const char*>(nullptr); }, "<null>"},
      {[](TDebugRecord& r) { r << static_cast<const wchar_t*>(nullptr); }, "<null>"},
      {[](TDebugRecord& r) { r << static_cast<const SmartPtrObj*>(nullptr); }, "<NULL>"},
      {[](TDebugRecord& r) { r << _value_t(); }, "<void>"},
      {[](TDebugRecord& r) { r << _value_t(std::vector<int>{}); }, "<void>"},
      {[](TDebugRecord& r) { r << _value_t(std::vector<int>{1, 2}); }, "{1,2}"},
      {[](TDebugRecord& r) { r << 0.5; }, "0.5"},
      {[](TDebugRecord& r) { r << false << true; }, "falsetrue"},
      {[](TDebugRecord& r) { r << -7 << ' ' << 4294967295u; }, "-7 4294967295"},
      {[](TDebugRecord& r) { r << static_cast<unsigned char>(200); }, "200"},
      {[](TDebugRecord& r) { r << static_cast<unsigned short>(65535); }, "65535"},
      {[](TDebugRecord& r) { r << std::int64_t{-9223372036854775807 - 1}; }, "-9223372036854775808"},
      {[](TDebugRecord& r) { r << std::uint64_t{18446744073709551615u}; }, "18446744073709551615"},
      {[](TDebugRecord& r) { r << std::string_view("abcdef", 3); }, "abc"},
      {[](TDebugRecord& r) { r << std::wstring(L"\x00A7z"); }, "\xA7z"},  // ANSI code page (1251 or 1252)
      {[](TDebugRecord& r) { r << std::wstring_view(L"xyz", 2); }, "xy"},
      {[](TDebugRecord& r) { r << std::string("a\0b", 3); }, std::string("a\0b", 3)},
      {[](TDebugRecord& r) { r << _bstr_t(L""); }, ""},
      {[](TDebugRecord& r) { r << _bstr_t(L"bs"); }, "bs"},
      {[](TDebugRecord& r) { r << _value_t(5); }, "5"},
  };
  // Each case writes inside its own record, and the record's end releases the lock before the
  // check.
  for (const Case& c : cases) {
    recorder->blocks.clear();
    {
      TDebugRecord record(stream);
      c.insert(record);
    }
    EXPECT_EQ(recorder->All(), c.expected);
  }

  recorder->blocks.clear();
  // The double starts a record, and the following insertions chain on it.
  stream << 2.5 << " and " << 3;
  const SmartPtr<RecordingWriter> object(new RecordingWriter);
  stream << object;
  const std::string all = recorder->All();
  EXPECT_EQ(all.rfind("2.5 and 3", 0), 0u) << all;
  // The whole describe() text is not checked, only that it names the class and a hex address.
  EXPECT_NE(all.find("RecordingWriter {0x"), std::string::npos) << all;
}

TEST_F(DebugStreamTest, RecordIsNotInterleavedWithOtherThreads) {
  std::thread other;
  {
    TDebugRecord record(stream);
    record << "a";
    std::promise<bool> lock_was_free;
    other = std::thread([this, &lock_was_free] {
      // While the record lives the stream's lock is not to be had; the write below waits for it.
      const bool got = stream.Lock().Lock(0);
      if (got) stream.Lock().Unlock();
      lock_was_free.set_value(got);
      Put("X");
    });
    // Waits for the attempt's result before going on, so the other thread's Put is already waiting
    // when "b" and "c" are written.
    EXPECT_FALSE(lock_was_free.get_future().get());
    record << "b";
    // The copy adds a second acquisition; "X" can only arrive after both the copy and the record
    // are destroyed.
    TDebugRecord copy(record);  // a copy holds its own acquisition
    copy << "c";
  }
  other.join();
  EXPECT_EQ(recorder->All(), "abcX");
}

// What the process-wide streams write, where, and that building them touches no file is seen from
// outside the process (tests/runtime_process_*).
TEST(ProcessStreamsTest, ExistWithTheirWriters) {
  // Counts only; each stream's writer kinds are as listed where the streams are built.
  EXPECT_EQ(DebuggerStream().WriterCount(), 1u);
  EXPECT_EQ(ErrorStream().WriterCount(), 3u);
  EXPECT_EQ(ConsoleStream().WriterCount(), 1u);
}

}  // namespace
