#include <windows.h>

#include <cstring>
#include <optional>
#include <string>

#include "log/stream_writer_test_support.h"

namespace {

using sb::log::test::WriterFileTest;

// Standard output swapped for another handle while the object lives.
class StdOutputSwap {
 public:
  explicit StdOutputSwap(HANDLE replacement) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, replacement);
  }
  ~StdOutputSwap() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
  StdOutputSwap(const StdOutputSwap&) = delete;
  StdOutputSwap& operator=(const StdOutputSwap&) = delete;

 private:
  HANDLE saved_;
};

TEST_F(WriterFileTest, ConsoleWriterNeverWritesIntoRedirectedStandardOutput) {
  const std::string path = Path("stdout.txt");
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    StdOutputSwap swap(file);
    TConsoleWriter console(false);
    Put(console, "must not appear\n");
    EXPECT_FALSE(console.HasConsole());
  }
  CloseHandle(file);
  EXPECT_EQ(Contents(path), "");
}

// Receives what OutputDebugString sends when no debugger is attached: the system's debug-output
// buffer and its two events, as a debug-output viewer sets them up. Only messages of this process
// count; others that pass through the shared buffer meanwhile are acknowledged and skipped.
class DebugOutputReceiver {
 public:
  DebugOutputReceiver()
      : mapping_(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER")),
        buffer_ready_(CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY")),
        data_ready_(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY")),
        view_(mapping_ != nullptr ? MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr) {}
  ~DebugOutputReceiver() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {data_ready_, buffer_ready_, mapping_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
  DebugOutputReceiver(const DebugOutputReceiver&) = delete;
  DebugOutputReceiver& operator=(const DebugOutputReceiver&) = delete;

  bool Ready() const { return view_ != nullptr && buffer_ready_ != nullptr && data_ready_ != nullptr; }

  // The next message of this process that is already waiting; nothing when none is.
  std::optional<std::string> Take() {
    while (WaitForSingleObject(data_ready_, 0) == WAIT_OBJECT_0) {
      DWORD pid = 0;
      std::memcpy(&pid, view_, sizeof pid);
      const char* text = static_cast<const char*>(view_) + sizeof pid;
      std::string message(text, strnlen(text, 4096 - sizeof pid));
      SetEvent(buffer_ready_);
      if (pid == GetCurrentProcessId()) return message;
    }
    return std::nullopt;
  }

 private:
  HANDLE mapping_;
  HANDLE buffer_ready_;
  HANDLE data_ready_;
  void* view_;
};

TEST(DebugWriterTest, SendsOnlyTheGivenBytesToTheDebugOutput) {
  DebugOutputReceiver receiver;
  ASSERT_TRUE(receiver.Ready()) << GetLastError();
  TDebugWriter writer;
  const char unterminated[4] = {'a', 'b', 'c', 'd'};  // no NUL anywhere
  writer.Write(unterminated, 2);
  EXPECT_EQ(receiver.Take(), std::optional<std::string>("ab"));
  writer.Write(unterminated, 0);
  writer.Write(nullptr, 5);
  EXPECT_EQ(receiver.Take(), std::nullopt);
  const char early_end[] = {'x', '\0', 'y'};
  writer.Write(early_end, 3);  // a NUL-terminated text ends at its NUL
  EXPECT_EQ(receiver.Take(), std::optional<std::string>("x"));
}

}  // namespace
