#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/stream_writer_test_support.h"

namespace {

// What reached the system log in this test program: the program's own syslog stands in for the C
// library's, so every message the debugger writer sends is seen here instead of in the journal.
struct LoggedMessage {
  int priority;
  std::string text;
};
std::vector<LoggedMessage>& SystemLog() {
  static std::vector<LoggedMessage> messages;
  return messages;
}

__attribute__((format(printf, 2, 0))) void Record(int priority, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0u, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  SystemLog().push_back({priority, text});
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Record(priority, format, args);
  va_end(args);
}

// The fortified form that some builds call in place of syslog.
extern "C" void __syslog_chk(int priority, int flag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Record(priority, format, args);
  va_end(args);
}

namespace {

TEST(DebugWriterTest, SendsOnlyTheGivenBytesToTheSystemLog) {
  SystemLog().clear();
  TDebugWriter writer;
  const char unterminated[4] = {'a', 'b', 'c', 'd'};  // no NUL anywhere
  writer.Write(unterminated, 2);
  writer.Write(unterminated, 0);
  writer.Write(nullptr, 5);
  const char early_end[] = {'x', '\0', 'y'};
  writer.Write(early_end, 3);  // a NUL-terminated text ends at its NUL
  writer.Write("\xC6\xE8\xE7\xED\xFC", 5);  // ANSI code page text reaches the log as UTF-8
  ASSERT_EQ(SystemLog().size(), 3u);
  EXPECT_EQ(SystemLog()[0].text, "ab");
  EXPECT_EQ(SystemLog()[1].text, "x");
  EXPECT_EQ(SystemLog()[2].text, "Жизнь");
  for (const auto& message : SystemLog()) EXPECT_EQ(message.priority, LOG_USER | LOG_DEBUG) << message.text;
}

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
