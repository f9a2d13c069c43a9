#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log/stream_writer_test_support.h"

namespace {

using sb::log::test::WriterFileTest;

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

}  // namespace
