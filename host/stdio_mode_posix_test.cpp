#include "host/stdio_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace sb::host {
namespace {

// Runs SetBinaryStdio with `fd` as standard input and gives the original back afterwards.
void WithStdin(int fd) {
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
  SetBinaryStdio();
  ASSERT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
  ::close(saved);
}

int CeilingForThisUser() {
  int ceiling = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> ceiling;
  return ceiling;
}

TEST(StdioMode, APipeOnStandardInputIsWidenedToOneMebibyte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_GETPIPE_SZ), 64 * 1024) << "a fresh pipe has the default size";
  WithStdin(fds[0]);
  // The writer's end sees the same pipe: a browser writing a request now fills 1 MiB at a time.
  // A system whose ceiling is lower keeps the default, and the host goes on.
  EXPECT_EQ(::fcntl(fds[1], F_GETPIPE_SZ), CeilingForThisUser() >= (1 << 20) ? (1 << 20) : 64 * 1024);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(StdioMode, StandardInputThatIsNoPipeIsLeftAlone) {
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  WithStdin(null);
  EXPECT_EQ(::fcntl(null, F_GETFL) & O_ACCMODE, O_RDONLY);
  ::close(null);
}

}  // namespace
}  // namespace sb::host
