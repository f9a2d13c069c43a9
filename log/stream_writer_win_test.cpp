#include <windows.h>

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

}  // namespace
