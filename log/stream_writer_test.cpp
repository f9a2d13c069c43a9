#include "log/stream_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class WriterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sb_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static void Put(TStreamWriter& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  fs::path dir_;
};

TEST_F(WriterFileTest, LineFeedsReachTheFileAsCarriageReturnLineFeed) {
  struct Case {
    std::string written, expected;
  };
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\r\nb"},  // an existing CR still gets one more
      {"\n\n", "\r\n\r\n"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file_path = Path(("f" + std::to_string(n)).c_str());
    const std::string permanent_path = Path(("p" + std::to_string(n++)).c_str());
    TFileWriter file(file_path);
    Put(file, c.written);
    {
      TPermanentFileWriter permanent(permanent_path);
      Put(permanent, c.written);
    }
    EXPECT_EQ(Contents(file_path), c.expected);
    EXPECT_EQ(Contents(permanent_path), c.expected);
  }
}

TEST_F(WriterFileTest, WritersAppendInCallOrderAfterExistingContent) {
  const std::string path = Path("shared.log");
  TFileWriter first(path), second(path);
  EXPECT_FALSE(fs::exists(path)) << "a file writer that never wrote leaves no file";
  Put(first, "1");
  Put(second, "2");
  Put(first, "3");
  {
    TPermanentFileWriter permanent(path);
    Put(permanent, "4");
    Put(first, "5");  // the kept-open file appends after others' writes too
    Put(permanent, "6");
  }
  EXPECT_EQ(Contents(path), "123456");
}

TEST_F(WriterFileTest, UnopenableFilesDropEveryWriteSilently) {
  const std::string missing_dir = Path("no/such/dir/x.log");
  const std::string a_directory = dir_.string();  // cannot be opened as a file, even by root
  for (const std::string& path : {missing_dir, a_directory}) {
    TFileWriter file(path);
    TPermanentFileWriter permanent(path);
    EXPECT_FALSE(permanent.IsOpen());
    EXPECT_NO_THROW(Put(file, "text\n"));
    EXPECT_NO_THROW(Put(permanent, "text\n"));
  }
  EXPECT_FALSE(fs::exists(missing_dir));
  TPermanentFileWriter wide(std::wstring(L"/nonexistent-dir/\x0436.log"));
  EXPECT_FALSE(wide.IsOpen());
  EXPECT_NO_THROW(Put(wide, "x"));
}

TEST_F(WriterFileTest, ConsoleWriterNeverWritesIntoRedirectedStandardOutput) {
  const std::string path = Path("stdout.txt");
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int redirected = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(redirected, 0);
  dup2(redirected, STDOUT_FILENO);
  close(redirected);
  {
    TConsoleWriter console(false);
    TConsoleWriter allocating(true);
    Put(console, "must not appear\n");
    Put(allocating, "must not appear\n");
    EXPECT_FALSE(console.HasConsole());
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(Contents(path), "");
}

TEST_F(WriterFileTest, ConsoleWriterWritesToATerminalInItsEncoding) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(terminal, STDOUT_FILENO);
  close(terminal);
  {
    TConsoleWriter console(false);
    dup2(saved, STDOUT_FILENO);  // the writer keeps the terminal it found at construction
    close(saved);
    EXPECT_TRUE(console.HasConsole());
    Put(console, "\xC6\xE8\xE7\xED\xFC");  // ANSI code page text
  }
  char buffer[64] = {};
  const ssize_t n = read(master, buffer, sizeof buffer);
  close(master);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0u), "Жизнь");  // UTF-8
}

TEST(DebugWriterTest, SendsOnlyTheGivenBytesAndNeverFails) {
  TDebugWriter writer;
  const char unterminated[4] = {'a', 'b', 'c', 'd'};  // no NUL anywhere
  EXPECT_NO_THROW(writer.Write(unterminated, 2));
  EXPECT_NO_THROW(writer.Write(unterminated, 0));
  EXPECT_NO_THROW(writer.Write(nullptr, 5));
}

}  // namespace
